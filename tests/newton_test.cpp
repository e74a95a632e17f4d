// The Newton routines: their precision chains, aliasing, their accuracy
// against MPFR, and the error model and bounds they are proven under.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <mpfr.h>

#include "float/newton.hpp"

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

// |a / b - 1| as a log2, from MPFR values far more precise than a.
double log2_relative_error(const mpfr_t a, const mpfr_t b) {
  mpfr_t d;
  mpfr_init2(d, 64);
  mpfr_div(d, a, b, MPFR_RNDN);
  mpfr_sub_ui(d, d, 1, MPFR_RNDN);
  mpfr_abs(d, d, MPFR_RNDN);
  double l = mpfr_zero_p(d) ? -1e300 : mpfr_get_d(d, MPFR_RNDN);
  if (l != -1e300) {
    long e;
    double m = mpfr_get_d_2exp(&e, d, MPFR_RNDN);
    l = std::log2(m) + static_cast<double>(e);
  }
  mpfr_clear(d);
  return l;
}

// A float at a working precision p, with the Newton scratch made as the
// driver makes it, and MPFR references well beyond p.
class Newton : public ::testing::TestWithParam<mp_bitcnt_t> {
 protected:
  void SetUp() override {
    mp_bitcnt_t p = GetParam();
    mpf_init2(r, p);
    scratch = std::make_unique<my_scratch>(mpf_get_prec(r) + 2 * my_guard_bits);
    mpf_init2(y, p);
    mpf_init2(x, p);
    mpfr_init2(exact, p + 256);
    mpfr_init2(got, p + 256);
  }
  void TearDown() override {
    scratch.reset();
    for (mpf_ptr f : {r, y, x}) mpf_clear(f);
    mpfr_clear(exact);
    mpfr_clear(got);
  }
  // r against `exact`: within the routine's bound, and right apart from the
  // last few bits.
  void expect_within(ebound bound, const char *what) {
    mpfr_set_f(got, r, MPFR_RNDN);
    double error = log2_relative_error(got, exact);
    mp_bitcnt_t p = mpf_get_prec(r);
    EXPECT_LE(error, bound.log2()) << what << " at " << p << " bits";
    EXPECT_LE(error, 8.0 - static_cast<double>(p)) << what << " at " << p << " bits";
    EXPECT_LE(bound.log2(), 8.0 - static_cast<double>(p)) << what << ": the bound itself";
  }
  mpf_t r, y, x;
  mpfr_t exact, got;
  std::unique_ptr<my_scratch> scratch;
};

TEST_P(Newton, DivisionOfIntegers) {
  mpf_set_str(y, "314159265358979323846264338327950288419716939937510582097494459230781", 10);
  mpf_set_str(x, "-27182818284590452353602874713526624977572470936999595749669676277", 10);
  mpfr_set_f(exact, y, MPFR_RNDN);
  mpfr_set_f(got, x, MPFR_RNDN);
  mpfr_div(exact, exact, got, MPFR_RNDN);
  my_div(*scratch, r, y, x);
  expect_within(my_div_error(mpf_get_prec(r)), "y / x");
}

TEST_P(Newton, DivisionIntoTheDivisor) {
  mpf_set_ui(y, 22);
  mpf_set_ui(x, 7);
  mpfr_set_ui(exact, 22, MPFR_RNDN);
  mpfr_div_ui(exact, exact, 7, MPFR_RNDN);
  my_div(*scratch, x, y, x);
  mpf_set(r, x);
  expect_within(my_div_error(mpf_get_prec(r)), "22 / 7 into 7");
}

// A double 1/sqrt(x) is short of 53 bits for most x, and a chain that starts
// at 53 bits (3392 = 53 * 64, 1736704 = 53 * 2^15) used to lose twice the
// shortfall at every step: sqrt 2 ended 16 bits short at 3392 bits.
TEST_P(Newton, SquareRoot) {
  for (unsigned long v : {2ul, 3ul, 7ul, 640320ul, 12345678901234567ul, 1ul, 4294967291ul, ~0ul}) {
    mpfr_sqrt_ui(exact, v, MPFR_RNDN);
    my_sqrt_ui(*scratch, r, v);
    expect_within(my_sqrt_error(mpf_get_prec(r)), std::to_string(v).c_str());
  }
}

// On the kept transforms the products known to be near a value (near 1
// and near the numerator in the division, near 1 / x and near x in the
// square root) take the wrapped product: the same results, limb for limb,
// as with every product whole, where the numbers are long enough for it.
TEST_P(Newton, TheSameOnTheKeptTransforms) {
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, GetParam());
  mpf_urandomb(y, state, mpf_get_prec(y));
  mpf_urandomb(x, state, mpf_get_prec(x));
  mpf_neg(x, x);
  gmp_randclear(state);
  prod_budget own;
  own.own_transforms = true;
  my_scratch kept(mpf_get_prec(r) + 2 * my_guard_bits, own);
  mpf_t whole;
  mpf_init2(whole, mpf_get_prec(r));
  auto same = [&](const char *what) {
    EXPECT_EQ(mpf_cmp(r, whole), 0) << what;
    EXPECT_EQ(r->_mp_size, whole->_mp_size) << what;
  };
  my_div(*scratch, whole, y, x);
  my_div(kept, r, y, x);
  same("y / x");
  for (unsigned long v : {2ul, 640320ul, ~0ul}) {
    my_sqrt_ui(*scratch, whole, v);
    my_sqrt_ui(kept, r, v);
    same(std::to_string(v).c_str());
  }
  mpf_clear(whole);
  prod_thread_done();
}

INSTANTIATE_TEST_SUITE_P(Precisions, Newton,
                         ::testing::Values(64, 100, 348, 1000, 3360, 3392, 6784, 100000, 868352, 1000003,
                                           1736704));

// The error model behind the bounds: an operation whose destination was given
// q bits is off by at most 2^(2-q) of its exact result (of the sum of the
// operands' sizes for + and -).  Operands with a short top limb (a few bits
// above a limb boundary) are where GMP keeps the fewest bits.
TEST(NewtonModel, EveryOperationWithinItsBound) {
  const unsigned seed = 2026;
  std::mt19937_64 random(seed);
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, seed);
  mpfr_t exact, got, size;
  mpfr_inits2(20000, exact, got, size, nullptr);
  int checked = 0;
  for (int round = 0; round < 3000; round++) {
    mp_bitcnt_t q = 1 + random() % 3000;
    mp_bitcnt_t qa = 1 + random() % 3000, qb = 1 + random() % 3000;
    mpf_t a, b, r;
    mpf_init2(a, qa);
    mpf_init2(b, qb);
    mpf_init2(r, q);
    mpf_urandomb(a, state, qa);
    mpf_urandomb(b, state, qb);
    if (mpf_sgn(a) == 0 || mpf_sgn(b) == 0) {
      mpf_clears(a, b, r, nullptr);
      continue;
    }
    // Move each to a random place relative to the limb boundaries.
    mpf_mul_2exp(a, a, random() % 200);
    mpf_mul_2exp(b, b, random() % 200);
    if (random() % 2) mpf_neg(b, b);
    unsigned long small = 1 + random() % 1000000;
    mpfr_t fa, fb;
    mpfr_inits2(8000, fa, fb, nullptr);
    mpfr_set_f(fa, a, MPFR_RNDN);
    mpfr_set_f(fb, b, MPFR_RNDN);
    int op = static_cast<int>(random() % 7);
    bool additive = false;
    switch (op) {
      case 0: mpf_mul(r, a, b); mpfr_mul(exact, fa, fb, MPFR_RNDN); break;
      case 1: mpf_mul_ui(r, a, small); mpfr_mul_ui(exact, fa, small, MPFR_RNDN); break;
      case 2: mpf_ui_div(r, small, b); mpfr_ui_div(exact, small, fb, MPFR_RNDN); break;
      case 3: mpf_div_2exp(r, a, 1); mpfr_div_2ui(exact, fa, 1, MPFR_RNDN); break;
      case 4:
        mpf_add(r, a, b); mpfr_add(exact, fa, fb, MPFR_RNDN);
        additive = true;
        break;
      case 5:
        mpf_sub(r, a, b); mpfr_sub(exact, fa, fb, MPFR_RNDN);
        additive = true;
        break;
      case 6:
        mpf_ui_sub(r, small, a); mpfr_ui_sub(exact, small, fa, MPFR_RNDN);
        mpfr_set_ui(fb, small, MPFR_RNDN);
        additive = true;
        break;
    }
    mpfr_set_f(got, r, MPFR_RNDN);
    mpfr_sub(got, got, exact, MPFR_RNDN);
    mpfr_abs(got, got, MPFR_RNDN);
    if (additive) {
      mpfr_abs(size, fa, MPFR_RNDN);
      mpfr_abs(fb, fb, MPFR_RNDN);
      mpfr_add(size, size, fb, MPFR_RNDN);
    } else {
      mpfr_abs(size, exact, MPFR_RNDN);
    }
    mpfr_mul_2si(size, size, 2 - static_cast<long>(q), MPFR_RNDN);
    EXPECT_LE(mpfr_cmp(got, size), 0) << "operation " << op << " at " << q << " bits, seed " << seed
                                      << ", round " << round;
    checked++;
    mpfr_clears(fa, fb, nullptr);
    mpf_clears(a, b, r, nullptr);
  }
  EXPECT_GT(checked, 2900);
  mpfr_clears(exact, got, size, nullptr);
  gmp_randclear(state);
}

}  // namespace
}  // namespace tallisk
