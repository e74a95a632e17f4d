// The recursion against the series' defining sums and products, its worked
// values, its slot discipline and the progress rule.
#include <gtest/gtest.h>

#include <cmath>
#include <gmpxx.h>

#include "extended.hpp"
#include "series.hpp"
#include "support.hpp"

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

// Work stacks of a given depth around each test, as the driver makes them.
class Recursion : public ::testing::Test {
 protected:
  void make_stacks(std::int64_t slots, std::int64_t term_count) {
    release_stacks();
    made = true;
    depth = slots;
    terms = term_count;
    percent = ext_percent(term_count);
    progress = 0;
    top = 0;
    pstack = new mpz_t[slots];
    qstack = new mpz_t[slots];
    gstack = new mpz_t[slots];
    for (std::int64_t i = 0; i < slots; i++) {
      mpz_init(pstack[i]);
      mpz_init(qstack[i]);
      mpz_init(gstack[i]);
    }
  }
  // Runs bs over (a, b] and returns what it printed.
  std::string run(std::uint32_t a, std::uint32_t b, int need_g, int level) {
    make_stacks(static_cast<std::int64_t>(std::ceil(std::log2(b - a))) + 2, b - a);
    testing::internal::CaptureStdout();
    bs(a, b, need_g, level);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  void TearDown() override { release_stacks(); }
  void release_stacks() {
    if (!made) return;
    made = false;
    for (std::int64_t i = 0; i < depth; i++) {
      mpz_clear(pstack[i]);
      mpz_clear(qstack[i]);
      mpz_clear(gstack[i]);
    }
    delete[] pstack;
    delete[] qstack;
    delete[] gstack;
  }
  bool made = false;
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
  make_stacks(3, 3);  // exactly the driver's depth for 3 terms
  testing::internal::CaptureStdout();
  bs(0, 3, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "...\n");
  EXPECT_EQ(top, 0);
  defined_range d = define_range(0, 3);
  EXPECT_EQ(str(pstack[0]), d.p.get_str());
  EXPECT_EQ(str(qstack[0]), d.q.get_str());
  EXPECT_EQ(str(gstack[0]), d.g.get_str());
}

TEST_F(Recursion, MatchesTheDefinitions) {
  struct {
    std::uint32_t a, b;
  } ranges[] = {{0, 5}, {0, 40}, {7, 30}, {100, 117}, {3, 4}};
  for (auto [a, b] : ranges) {
    SCOPED_TRACE(testing::Message() << "(" << a << ", " << b << "]");
    run(a, b, 1, 1);
    defined_range d = define_range(a, b);
    EXPECT_EQ(str(pstack[0]), d.p.get_str());
    EXPECT_EQ(str(qstack[0]), d.q.get_str());
    EXPECT_EQ(str(gstack[0]), d.g.get_str());
    EXPECT_EQ(top, 0);
  }
}

// The dots a run of n terms prints, by leaf: the rule the leaves apply in
// increasing order of b.
std::vector<std::uint32_t> dotted_leaves(std::int64_t n) {
  percent = ext_percent(n);
  progress = 0;
  std::vector<std::uint32_t> dotted;
  for (std::uint32_t b = 1; b <= n; b++)
    if (bs_progress(b)) dotted.push_back(b);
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

}  // namespace
