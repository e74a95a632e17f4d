// The recursion against the series' defining sums and products, its worked
// values, its slot discipline and the progress rule.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <gmpxx.h>

#include "extended.hpp"
#include "factor.hpp"
#include "series.hpp"
#include "support.hpp"

namespace tallisk {
namespace {

// P, Q and G of (a, b] straight from their definitions.
struct defined_range {
  mpz_class p, q, g;
};

mpz_class leaf_p(unsigned long k) { return mpz_class(k) * k * k * mpz_class("10939058860032000"); }
mpz_class leaf_g(unsigned long k) { return mpz_class(2 * k - 1) * (6 * k - 1) * (6 * k - 5); }

defined_range define_range(unsigned long a, unsigned long b) {
  defined_range r{1, 0, 1};
  for (unsigned long k = a + 1; k <= b; k++) {
    r.p *= leaf_p(k);
    r.g *= leaf_g(k);  // now G(a, k)
    mpz_class p_after = 1;
    for (unsigned long j = k + 1; j <= b; j++) p_after *= leaf_p(j);
    mpz_class term = (13591409 + mpz_class(545140134) * k) * r.g * p_after;
    r.q += k % 2 ? -term : term;
  }
  return r;
}

std::string str(mpz_srcptr z) { return decimal(z); }

// A worker with stacks of a given depth around each test, as the driver makes
// them.
class Recursion : public ::testing::Test {
 protected:
  // Stacks for term_count terms, and a sieve for the numbers of terms up to b.
  void make_stacks(std::int64_t slots, std::int64_t term_count, std::uint32_t b) {
    worker.reset();
    meter.reset();
    plan = bs_plan{term_count, slots, ext_percent(term_count)};
    table = std::make_unique<fac_sieve>(sieve_bound(b));
    meter = std::make_unique<bs_meter>(plan, true, threads > 1);
    worker = std::make_unique<bs_worker>(plan, *table, *meter, prod_budget{});
    pstack = worker->pstack;
    qstack = worker->qstack;
    gstack = worker->gstack;
    fpstack = worker->fpstack;
    fgstack = worker->fgstack;
  }
  // Runs the recursion over (a, b] and returns what it printed.
  std::string run(std::uint32_t a, std::uint32_t b, int need_g, int level) {
    make_stacks(static_cast<std::int64_t>(std::ceil(std::log2(b - a))) + 2, b - a, b);
    testing::internal::CaptureStdout();
    worker->bs_threads(a, b, need_g, level, threads);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  int top() const { return worker->top; }

  int threads = 1;
  bs_plan plan;
  std::unique_ptr<fac_sieve> table;
  std::unique_ptr<bs_meter> meter;
  std::unique_ptr<bs_worker> worker;
  mpz_t *pstack = nullptr, *qstack = nullptr, *gstack = nullptr;
  fac_list *fpstack = nullptr, *fgstack = nullptr;
};

TEST_F(Recursion, OneTermIsALeaf) {
  EXPECT_EQ(run(0, 1, 0, 0), ".");
  EXPECT_EQ(str(pstack[0]), "10939058860032000");
  EXPECT_EQ(str(gstack[0]), "5");
  EXPECT_EQ(str(qstack[0]), "-2793657715");
}

TEST_F(Recursion, TwoTermsLeaveTheLeftG) {
  EXPECT_EQ(run(0, 2, 0, 0), "..\n");
  EXPECT_EQ(str(pstack[0]), "957304069945956794936328192000000");
  EXPECT_EQ(str(qstack[0]), "-244479889433338740603253065");
  EXPECT_EQ(str(gstack[0]), "5");
}

TEST_F(Recursion, ThreeTermsUseThreeSlotsAndReturnToSlotZero) {
  make_stacks(3, 3, 3);  // exactly the driver's depth for 3 terms
  testing::internal::CaptureStdout();
  worker->bs(0, 3, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "...\n");
  EXPECT_EQ(top(), 0);
  defined_range d = define_range(0, 3);
  EXPECT_EQ(str(pstack[0]), d.p.get_str());
  EXPECT_EQ(str(qstack[0]), d.q.get_str());
  EXPECT_EQ(str(gstack[0]), d.g.get_str());
}

std::string factors(const fac_list *f) {
  std::string text;
  for (std::uint32_t i = 0; i < f->used_facs; i++)
    text += std::to_string(f->primes[i]) + "^" + std::to_string(f->exps[i]) + " ";
  return text;
}


// The factor by which slot 0 falls short of the defined P, Q and G of (a, b],
// after checking that one factor divides all three out and, for a range
// entered at bs_list_level or deeper, that the lists describe the slot's P
// (without its factors 2) and G.
mpz_class common_factor(mpz_t *pstack, mpz_t *qstack, mpz_t *gstack, fac_list *fpstack, fac_list *fgstack,
                        std::uint32_t a, std::uint32_t b, int level = bs_list_level) {
  defined_range d = define_range(a, b);
  mpz_class p(pstack[0]), q(qstack[0]), g(gstack[0]);
  mpz_class factor = d.p / p;
  EXPECT_EQ(factor * p, d.p);
  EXPECT_EQ(factor * q, d.q);
  EXPECT_EQ(factor * g, d.g);
  mpz_class odd_p = p;
  mpz_remove(odd_p.get_mpz_t(), odd_p.get_mpz_t(), mpz_class(2).get_mpz_t());
  if (level < bs_list_level && b - a > 1) return factor;
  EXPECT_EQ(list_value(fpstack), odd_p);
  EXPECT_EQ(list_value(fgstack), g);
  for (const fac_list *f : {fpstack, fgstack})
    for (std::uint32_t i = 0; i < f->used_facs; i++) {
      EXPECT_NE(f->exps[i], 0u) << factors(f);
      if (i) {
        EXPECT_LT(f->primes[i - 1], f->primes[i]) << factors(f);
      }
    }
  return factor;
}

TEST_F(Recursion, MatchesTheDefinitionsUpToOneCommonFactor) {
  struct {
    std::uint32_t a, b;
  } ranges[] = {{0, 5}, {0, 16}, {0, 40}, {7, 30}, {100, 117}, {3, 4}, {0, 150}, {1000, 1333}};
  for (auto [a, b] : ranges) {
    SCOPED_TRACE(testing::Message() << "(" << a << ", " << b << "]");
    run(a, b, 1, 0);
    common_factor(pstack, qstack, gstack, fpstack, fgstack, a, b, 0);
    EXPECT_EQ(top(), 0);
    // Entered where the lists are kept: they describe the result.
    run(a, b, 1, bs_list_level);
    common_factor(pstack, qstack, gstack, fpstack, fgstack, a, b);
  }
}

TEST_F(Recursion, RemovalStartsAtLevelFour) {
  // Up to 16 terms no split reaches level 4: the plain values.
  run(0, 16, 1, 0);
  EXPECT_EQ(common_factor(pstack, qstack, gstack, fpstack, fgstack, 0, 16, 0), 1);
  // At 17 terms the one split at level 4, (15, 17], divides P of term 17 and
  // G of term 16 = 31 95 91 by 5.
  run(0, 17, 1, 0);
  EXPECT_EQ(common_factor(pstack, qstack, gstack, fpstack, fgstack, 0, 17, 0), 5);
  // Entered at level 4 or deeper, a split removes at once.
  run(15, 17, 1, 4);
  EXPECT_EQ(common_factor(pstack, qstack, gstack, fpstack, fgstack, 15, 17, 4), 5);
  run(15, 17, 1, bs_list_level);
  EXPECT_EQ(common_factor(pstack, qstack, gstack, fpstack, fgstack, 15, 17), 5);
  EXPECT_EQ(factors(fpstack + 1), "3^2 5^2 17^3 23^3 29^3 ");  // the right half's P
  EXPECT_EQ(factors(fgstack), "3^1 7^1 11^1 13^1 19^1 31^1 97^1 101^1 ");  // 31 19 7 13 times 33 101 97
}

TEST_F(Recursion, LeafFactorLists) {
  struct {
    std::uint32_t b;
    const char *p_list, *g_list;
  } cases[] = {
      {1, "3^2 5^3 23^3 29^3 ", "5^1 "},
      {2, "3^2 5^3 23^3 29^3 ", "3^1 7^1 11^1 "},
      {5, "3^2 5^6 23^3 29^3 ", "3^2 5^2 29^1 "},
      {12, "3^5 5^3 23^3 29^3 ", "23^1 67^1 71^1 "},
  };
  for (auto &c : cases) {
    run(c.b - 1, c.b, 0, 1);
    EXPECT_EQ(factors(fpstack), c.p_list) << c.b;
    EXPECT_EQ(factors(fgstack), c.g_list) << c.b;
    common_factor(pstack, qstack, gstack, fpstack, fgstack, c.b - 1, c.b);
  }
}

// The dots a run of n terms prints, by leaf: the rule the leaves apply in
// increasing order of b.
std::vector<std::uint32_t> dotted_leaves(std::int64_t n) {
  bs_plan plan{n, 1, ext_percent(n)};
  bs_meter meter(plan, true, false);
  std::vector<std::uint32_t> dotted;
  for (std::uint32_t b = 1; b <= n; b++)
    if (meter.bs_progress(b)) dotted.push_back(b);
  return dotted;
}

TEST(Progress, DotsFollowTwoPercentSteps) {
  std::vector<std::uint32_t> every_leaf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(dotted_leaves(10), every_leaf);

  std::vector<std::uint32_t> every_twentieth;
  for (std::uint32_t b = 1; b <= 981; b += 20) every_twentieth.push_back(b);
  EXPECT_EQ(dotted_leaves(1000), every_twentieth);

  // The fiftieth step leaves the mark just below the term count: a 51st dot.
  EXPECT_EQ(dotted_leaves(101).size(), 51u);
  EXPECT_EQ(dotted_leaves(705136).size(), 51u);
  EXPECT_EQ(dotted_leaves(70513).size(), 50u);
}

TEST_F(Recursion, PrintsTheDotsOfItsLeavesAndOneNewline) {
  std::string out = run(0, 101, 0, 0);
  EXPECT_EQ(out, std::string(51, '.') + "\n");
}

// The top of the recursion split across threads: the same P, Q, G and lists
// in slot 0 and the same dots, for thread counts that split evenly, unevenly
// and beyond the terms.
TEST_F(Recursion, ThreadsGiveTheSameSlotAndDots) {
  struct {
    std::uint32_t a, b;
    int level;
  } ranges[] = {{0, 2, 0}, {0, 101, 0}, {0, 150, 0}, {1000, 1333, bs_list_level}, {3, 9, 4}};
  for (auto [a, b, level] : ranges) {
    threads = 1;
    std::string dots = run(a, b, 1, level);
    mpz_class p(pstack[0]), q(qstack[0]), g(gstack[0]);
    std::string lists = factors(fpstack) + "/" + factors(fgstack);
    for (int n : {2, 3, 8, 300}) {
      SCOPED_TRACE(testing::Message() << "(" << a << ", " << b << "] at level " << level << ", " << n
                                      << " threads");
      threads = n;
      EXPECT_EQ(run(a, b, 1, level), dots);
      EXPECT_EQ(mpz_class(pstack[0]), p);
      EXPECT_EQ(mpz_class(qstack[0]), q);
      EXPECT_EQ(mpz_class(gstack[0]), g);
      if (level >= bs_list_level) {
        EXPECT_EQ(factors(fpstack) + "/" + factors(fgstack), lists);
      }
      EXPECT_EQ(top(), 0);
    }
  }
}

// The leaves give back the table's entries above 2 terms behind them: with
// a step of one entry the recursion reads none of them again, on one thread
// or several, and what it gives back is gone.
TEST_F(Recursion, LeavesGiveBackOnlyEntriesNoLaterLeafReads) {
  const std::uint32_t b = 3000;
  run(0, b, 1, 0);
  mpz_class p(pstack[0]), q(qstack[0]), g(gstack[0]);
  for (int n : {1, 3}) {
    SCOPED_TRACE(testing::Message() << n << " threads");
    threads = n;
    make_stacks(static_cast<std::int64_t>(std::ceil(std::log2(b))) + 2, b, b);
    worker->sieve_step = 1;
    testing::internal::CaptureStdout();
    worker->bs_threads(0, b, 1, 0, threads);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(mpz_class(pstack[0]) == p);
    EXPECT_TRUE(mpz_class(qstack[0]) == q);
    EXPECT_TRUE(mpz_class(gstack[0]) == g);
#if defined(__linux__)
    EXPECT_EQ(table->sieve[2 * b].min_prime, 0u);  // the number 4b + 1
#endif
  }
}

}  // namespace
}  // namespace tallisk
