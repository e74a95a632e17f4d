// The Newton routines: their precision chains, aliasing, and accuracy against
// GMP's own division and square root.
#include <gtest/gtest.h>

#include <vector>

#include "newton.hpp"

namespace tallisk {
namespace {

std::vector<mp_bitcnt_t> steps_of(mp_bitcnt_t p) {
  std::vector<mp_bitcnt_t> steps;
  my_walk(p, [&](mp_bitcnt_t cur) { steps.push_back(cur); });
  return steps;
}

TEST(NewtonChain, StepPrecisions) {
  EXPECT_EQ(steps_of(64), std::vector<mp_bitcnt_t>{});
  EXPECT_EQ(steps_of(352), (std::vector<mp_bitcnt_t>{88, 176}));
  EXPECT_EQ(steps_of(3360), (std::vector<mp_bitcnt_t>{106, 210, 420, 840, 1680}));
  EXPECT_EQ(steps_of(1000), (std::vector<mp_bitcnt_t>{64, 126, 250, 500}));
  EXPECT_EQ(my_make_chain(3360).start, 53u);
  EXPECT_EQ(my_make_chain(3360).parity, 1u);
  EXPECT_EQ(my_make_chain(1000).start, 32u);
  EXPECT_EQ(my_make_chain(1000).parity, 3u);
  for (mp_bitcnt_t p = 54; p <= 106; p++) EXPECT_TRUE(steps_of(p).empty()) << p;
  // The last step reaches half the result's precision, rounded up, or one more.
  for (mp_bitcnt_t p = 107; p < 5000; p++) {
    std::vector<mp_bitcnt_t> steps = steps_of(p);
    ASSERT_FALSE(steps.empty()) << p;
    EXPECT_GE(steps.back(), (p + 1) / 2) << p;
    EXPECT_LE(steps.back(), (p + 1) / 2 + 1) << p;
  }
}

// Floats at a working precision, with t1 and t2 made as the driver makes them.
class Newton : public ::testing::TestWithParam<mp_bitcnt_t> {
 protected:
  void SetUp() override {
    mpf_set_default_prec(GetParam());
    mpf_init(t1);
    mpf_init(t2);
    scratch_bits = mpf_get_prec(t1);
    mpf_init(r);
    mpf_init(y);
    mpf_init(x);
    mpf_init(exact);
    mpf_init(error);
    mpf_init2(bound, 64);
  }
  void TearDown() override {
    mpf_set_prec_raw(t1, scratch_bits);
    mpf_set_prec_raw(t2, scratch_bits);
    for (mpf_ptr f : {t1, t2, r, y, x, exact, error, bound}) mpf_clear(f);
  }
  // |r - exact| <= |exact| 2^(8 - p): right apart from the last few bits.
  void expect_close() {
    mpf_sub(error, r, exact);
    mpf_abs(error, error);
    mpf_abs(bound, exact);
    mpf_div_2exp(bound, bound, mpf_get_prec(r) - 8);
    EXPECT_LE(mpf_cmp(error, bound), 0) << "precision " << mpf_get_prec(r);
  }
  mpf_t r, y, x, exact, error, bound;
  mp_bitcnt_t scratch_bits;
};

TEST_P(Newton, DivisionOfIntegers) {
  mpf_set_str(y, "314159265358979323846264338327950288419716939937510582097494459230781", 10);
  mpf_set_str(x, "-27182818284590452353602874713526624977572470936999595749669676277", 10);
  mpf_div(exact, y, x);
  my_div(r, y, x);
  expect_close();
}

TEST_P(Newton, DivisionIntoTheDivisor) {
  mpf_set_ui(y, 22);
  mpf_set_ui(x, 7);
  mpf_div(exact, y, x);
  my_div(x, y, x);
  mpf_set(r, x);
  expect_close();
}

// The chain starts from a double seed, so its accuracy bounds the result:
// 1/sqrt(640320) in double is good to 55 bits, enough for a chain that starts
// at 53 (3392 = 53 * 64 bits).  A seed under 53 bits would lose twice its
// shortfall at every step (1/sqrt(2) has 52.7 and ends 17 bits short at 3392).
TEST_P(Newton, SquareRoot) {
  for (unsigned long v : {640320ul, 1ul, 4294967291ul}) {
    mpf_sqrt_ui(exact, v);
    my_sqrt_ui(r, v);
    expect_close();
  }
}

INSTANTIATE_TEST_SUITE_P(Precisions, Newton, ::testing::Values(64, 100, 348, 1000, 3360, 3392, 100000, 868352, 1000003));

}  // namespace
}  // namespace tallisk
