// The recursion against the series' defining sums and products, its worked
// values, its factor lists and the progress rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gmpxx.h>
#include <sys/mman.h>
#include <unistd.h>

#include "plan/plan.hpp"
#include "series/factor.hpp"
#include "series/series.hpp"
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

// A worker around each test, as the driver makes it: run() sums a range
// as the root's call with the given need_g and level, and leaves its P, Q
// and G in `sum` and the factor lists it returns with in the worker's
// result lists.
class Recursion : public ::testing::Test {
 public:
  // A worker for term_count terms with `slots` slots, and a sieve for the
  // numbers of terms up to b.
  void make_worker(std::int64_t slots, std::int64_t term_count, std::uint32_t b) {
    worker.reset();
    meter.reset();
    plan = bs_plan{term_count, slots, ext_percent(term_count)};
    table = std::make_unique<fac_sieve>(sieve_bound(b));
    meter = std::make_unique<bs_meter>(plan, true, threads > 1);
    worker = std::make_unique<bs_worker>(plan, *table, *meter);
  }
  // Runs the recursion over (a, b] and returns what it printed.
  std::string run(std::uint32_t a, std::uint32_t b, int need_g, int level, std::int64_t sieve_step = 0) {
    make_worker(static_cast<std::int64_t>(std::ceil(std::log2(b - a))) + 2, b - a, b);
    if (sieve_step) worker->sieve_step = sieve_step;
    worker->pair_words = pair_words;
    testing::internal::CaptureStdout();
    bs_call call;
    call.level = level;
    call.threads = threads;
    worker->bs_threads(a, b, need_g, call);
    std::fflush(stdout);
    fp = list_text(worker->fpstack);
    fg = list_text(worker->fgstack);
    p_list = list_value(worker->fpstack);
    g_list = list_value(worker->fgstack);
    sum = worker->take_result();
    return testing::internal::GetCapturedStdout();
  }

  int threads = 1;
  bool pair_words = true;
  bs_plan plan;
  std::unique_ptr<fac_sieve> table;
  std::unique_ptr<bs_meter> meter;
  std::unique_ptr<bs_worker> worker;
  bs_sum sum;
  std::string fp, fg;           // the result's lists: the odd part of P, and G
  mpz_class p_list, g_list;     // what they stand for
};

// A term's values in machine words against their definitions, up to the
// last term a run may have, whose P and Q take three limbs each.
TEST(Leaf, ValuesAreTheDefinitions) {
  for (std::uint32_t b : {1u, 2u, 3u, 1000001u, 0x7fffffffu / 3, static_cast<std::uint32_t>(bs_max_terms)}) {
    mpz_class p, q, g;
    bs_leaf_values(b, p.get_mpz_t(), q.get_mpz_t(), g.get_mpz_t());
    mpz_class want_q = (13591409 + mpz_class(545140134) * b) * leaf_g(b);
    EXPECT_EQ(p, leaf_p(b)) << b;
    EXPECT_EQ(g, leaf_g(b)) << b;
    EXPECT_EQ(q, b % 2 ? -want_q : want_q) << b;
  }
}

// Two terms in machine words, against their leaves combined in GMP's
// integers: up to the last two terms a run may have, whose P and Q take
// three limbs, and over a sweep whose common factors all divide the bound
// that lets them fit a word.
TEST(Leaf, PairValuesAreTheCombinedTerms) {
  const mpz_class bound = mpz_class(243) * 125 * 343 * 1331 * 12167 * 24389;  // 3^5 5^3 7^3 11^3 23^3 29^3
  std::vector<std::uint32_t> firsts = {0, 1, 14, 1000, 123457, 1u << 25, static_cast<std::uint32_t>(bs_max_terms - 2)};
  for (std::uint32_t a = 0; a < 3000; a++) firsts.push_back(a * 238609u);  // up to bs_max_terms
  for (std::uint32_t a : firsts) {
    mpz_class pl, ql, gl, pr, qr, gr, d;
    bs_leaf_values(a + 1, pl.get_mpz_t(), ql.get_mpz_t(), gl.get_mpz_t());
    bs_leaf_values(a + 2, pr.get_mpz_t(), qr.get_mpz_t(), gr.get_mpz_t());
    mpz_gcd(d.get_mpz_t(), pr.get_mpz_t(), gl.get_mpz_t());  // G is odd: the odd part's
    ASSERT_TRUE(bound % d == 0) << a << ": " << d;
    pr /= d;
    gl /= d;
    mpz_class p, q, g, p_alone, q_alone;
    bs_pair_values(a, d.get_ui(), p.get_mpz_t(), q.get_mpz_t(), g.get_mpz_t());
    EXPECT_EQ(p, pl * pr) << a;
    EXPECT_EQ(q, ql * pr + gl * qr) << a;
    EXPECT_EQ(g, gl * gr) << a;
    bs_pair_values(a, d.get_ui(), p_alone.get_mpz_t(), q_alone.get_mpz_t(), nullptr);
    EXPECT_EQ(p_alone, p) << a;
    EXPECT_EQ(q_alone, q) << a;
  }
}

TEST_F(Recursion, OneTermIsALeaf) {
  EXPECT_EQ(run(0, 1, 0, 0), ".");
  EXPECT_EQ(str(sum.p), "10939058860032000");
  EXPECT_EQ(str(sum.g), "5");
  EXPECT_EQ(str(sum.q), "-2793657715");
}

TEST_F(Recursion, TwoTermsLeaveTheLeftG) {
  EXPECT_EQ(run(0, 2, 0, 0), "..\n");
  EXPECT_EQ(str(sum.p), "957304069945956794936328192000000");
  EXPECT_EQ(str(sum.q), "-244479889433338740603253065");
  EXPECT_EQ(str(sum.g), "5");
}

TEST_F(Recursion, ThreeTermsFitTheDriversThreeSlots) {
  std::uint64_t digits = 0;  // the first count the driver sums 3 terms for
  while (run_plan(digits).terms < 3) digits++;
  ASSERT_EQ(run_plan(digits).terms, 3);
  ASSERT_EQ(run_plan(digits).depth, 3);
  make_worker(run_plan(digits).depth, 3, 3);
  testing::internal::CaptureStdout();
  worker->bs(0, 3, 1, {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "...\n");
  bs_sum three = worker->take_result();
  defined_range d = define_range(0, 3);
  EXPECT_EQ(str(three.p), d.p.get_str());
  EXPECT_EQ(str(three.q), d.q.get_str());
  EXPECT_EQ(str(three.g), d.g.get_str());
}


// The factor by which the last run's result falls short of the defined P,
// Q and G of (a, b], after checking that one factor divides all three out
// and, for a range entered at bs_list_level or deeper, that the lists
// describe its P (without its factors 2) and G, each prime once, in order.
mpz_class common_factor(const Recursion &run, std::uint32_t a, std::uint32_t b, int level = bs_list_level) {
  defined_range d = define_range(a, b);
  mpz_class p(run.sum.p), q(run.sum.q), g(run.sum.g);
  mpz_class factor = d.p / p;
  EXPECT_EQ(factor * p, d.p);
  EXPECT_EQ(factor * q, d.q);
  EXPECT_EQ(factor * g, d.g);
  mpz_class odd_p = p;
  mpz_remove(odd_p.get_mpz_t(), odd_p.get_mpz_t(), mpz_class(2).get_mpz_t());
  if (level < bs_list_level && b - a > 1) return factor;
  EXPECT_EQ(run.p_list, odd_p);
  EXPECT_EQ(run.g_list, g);
  for (const std::string &text : {run.fp, run.fg}) {
    EXPECT_EQ(text.find("^0 "), std::string::npos) << text;
    std::uint32_t last = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find(' ', at) + 1) {
      std::uint32_t prime = static_cast<std::uint32_t>(std::stoul(text.substr(at)));
      EXPECT_LT(last, prime) << text;
      last = prime;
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
    common_factor(*this, a, b, 0);
    // Entered where the lists are kept: they describe the result.
    run(a, b, 1, bs_list_level);
    common_factor(*this, a, b);
  }
}

// Below the lists' level a range of two terms is summed in words: the same
// P, Q, G and lists as its two leaves and their combine, whether the range
// needs its G or not (then only P's list is kept).
TEST_F(Recursion, PairsInWordsLeaveWhatTheirLeavesAndCombineLeave) {
  struct {
    std::uint32_t a, b;
  } ranges[] = {{0, 2}, {14, 16}, {0, 40}, {7, 30}, {1000, 1333}, {100000, 100300}};
  for (auto [a, b] : ranges) {
    for (int need_g : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "(" << a << ", " << b << "], need_g " << need_g);
      pair_words = false;
      run(a, b, need_g, bs_list_level + 1);
      mpz_class p(sum.p), q(sum.q), g(sum.g);
      std::string p_text = fp, g_text = fg;
      pair_words = true;
      run(a, b, need_g, bs_list_level + 1);
      EXPECT_EQ(mpz_class(sum.p), p);
      EXPECT_EQ(mpz_class(sum.q), q);
      EXPECT_EQ(fp, p_text);
      if (need_g) {
        EXPECT_EQ(mpz_class(sum.g), g);
        EXPECT_EQ(fg, g_text);
      }
    }
  }
}

// The removal runs at the splits of the levels from the one above the
// lists' down: up to 16 terms no split reaches it, and the values are the
// plain ones.
TEST_F(Recursion, RemovalStartsAboveTheListLevel) {
  constexpr int removal = bs_list_level - 1;
  ASSERT_EQ(1 << removal, 16);
  run(0, 16, 1, 0);
  EXPECT_EQ(common_factor(*this, 0, 16, 0), 1);
  // At 17 terms the one split at that level, (15, 17], divides P of term 17
  // and G of term 16 = 31 95 91 by 5.
  run(0, 17, 1, 0);
  EXPECT_EQ(common_factor(*this, 0, 17, 0), 5);
  // Entered there or deeper, a split removes at once.
  run(15, 17, 1, removal);
  EXPECT_EQ(common_factor(*this, 15, 17, removal), 5);
  run(15, 17, 1, bs_list_level);
  EXPECT_EQ(common_factor(*this, 15, 17), 5);
  EXPECT_EQ(fg, "3^1 7^1 11^1 13^1 19^1 31^1 97^1 101^1 ");  // 31 19 7 13 times 33 101 97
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
    EXPECT_EQ(fp, c.p_list) << c.b;
    EXPECT_EQ(fg, c.g_list) << c.b;
    common_factor(*this, c.b - 1, c.b);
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
// and beyond the terms; and (0, 20000], where the threads whose part is done
// take the right halves of the others' ranges.
TEST_F(Recursion, ThreadsGiveTheSameSlotAndDots) {
  struct {
    std::uint32_t a, b;
    int level;
  } ranges[] = {{0, 2, 0}, {0, 101, 0}, {0, 150, 0}, {1000, 1333, bs_list_level}, {3, 9, bs_list_level - 1},
                {0, 20000, 0}};
  for (auto [a, b, level] : ranges) {
    threads = 1;
    std::string dots = run(a, b, 1, level);
    mpz_class p(sum.p), q(sum.q), g(sum.g);
    std::string lists = fp + "/" + fg;
    for (int n : {2, 3, 8, 300}) {
      SCOPED_TRACE(testing::Message() << "(" << a << ", " << b << "] at level " << level << ", " << n
                                      << " threads");
      threads = n;
      EXPECT_EQ(run(a, b, 1, level), dots);
      EXPECT_EQ(mpz_class(sum.p), p);
      EXPECT_EQ(mpz_class(sum.q), q);
      EXPECT_EQ(mpz_class(sum.g), g);
      if (level >= bs_list_level) {
        EXPECT_EQ(fp + "/" + fg, lists);
      }
    }
  }
}

#if defined(__linux__)
// The pages of the table that the kernel holds in memory.
std::size_t resident_pages(const fac_sieve &table) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<std::uintptr_t>(table.sieve) / page * page;
  auto end = reinterpret_cast<std::uintptr_t>(table.sieve + table.sieve_size / 2);
  std::vector<unsigned char> in((end - start + page - 1) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void *>(start), end - start, in.data()), 0);
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}
#endif

// The leaves give back the table's entries above 2 terms behind them: with
// a step of one entry, on one thread or several, the recursion reads none
// of them again (it gives the same P, Q and G), and the kernel holds fewer
// of the table's pages than after a run that gives back nothing.
TEST_F(Recursion, LeavesGiveBackOnlyEntriesNoLaterLeafReads) {
  if (TALLISK_EMULATED) GTEST_SKIP() << "an emulator (qemu-user) keeps pages the program gives back, and mincore sees its own";
  const std::uint32_t b = 3000;
  run(0, b, 1, 0, std::int64_t{1} << 40);  // a step beyond the table: nothing goes back
  mpz_class p(sum.p), q(sum.q), g(sum.g);
#if defined(__linux__)
  std::size_t kept = resident_pages(*table);
#endif
  for (int n : {1, 3}) {
    SCOPED_TRACE(testing::Message() << n << " threads");
    threads = n;
    run(0, b, 1, 0, 1);
    EXPECT_TRUE(mpz_class(sum.p) == p);
    EXPECT_TRUE(mpz_class(sum.q) == q);
    EXPECT_TRUE(mpz_class(sum.g) == g);
#if defined(__linux__)
    EXPECT_LT(resident_pages(*table), kept * 3 / 4) << kept << " pages without giving back";
#endif
  }
}

}  // namespace
}  // namespace tallisk
