// pi's value and its error bound against MPFR's pi, and the wider run that
// decides a close rounding.
#include <gtest/gtest.h>

#include <cmath>

#include <mpfr.h>

#include "run/compute.hpp"
#include "plan/plan.hpp"
#include "series/series.hpp"
#include "support.hpp"

namespace tallisk {
namespace {

struct measured {
  double bound;   // log2 of the bound
  double actual;  // log2 of |value - pi|
};

// The value for `plan_digits` digits' terms at `float_digits` digits'
// precision, its bound and its error against a far more precise pi.
measured measure(std::uint64_t plan_digits, std::uint64_t float_digits) {
  bs_plan plan = run_plan(plan_digits);
  pi_phases phases;
  pi_value computed = pi_compute(ext_precision(float_digits), plan, false, 1, phases);
  ebound bound = computed.error;
  mpf_srcptr value = computed.value;
  EXPECT_EQ(bound.log2(), pi_bound(ext_precision(float_digits), plan.terms).log2());
  mpfr_t pi, error;
  mpfr_init2(pi, static_cast<mpfr_prec_t>(4 * float_digits + 600));
  mpfr_init2(error, static_cast<mpfr_prec_t>(4 * float_digits + 600));
  mpfr_const_pi(pi, MPFR_RNDN);
  mpfr_set_f(error, value, MPFR_RNDN);
  mpfr_sub(error, error, pi, MPFR_RNDN);
  long e;
  double m = mpfr_get_d_2exp(&e, error, MPFR_RNDN);
  mpfr_clears(pi, error, nullptr);
  return {bound.log2(), std::log2(std::fabs(m)) + static_cast<double>(e)};
}

// The planned runs: the bound is never below the error and at most 2^20
// above it.  9628 digits ask for an exact multiple of 64 bits.
TEST(PiBound, CoversTheErrorOfPlannedRuns) {
  for (std::uint64_t digits : {0, 11, 12, 100, 760, 1000, 1432, 9628, 20000, 105423, 300000}) {
    measured m = measure(digits, digits);
    EXPECT_LE(m.actual, m.bound) << digits << " digits";
    EXPECT_LE(m.bound, m.actual + 20) << digits << " digits";
  }
}

// With the series cut far below the float phase's precision, the bound is
// the float phase's alone; with the precision far above the series' cut, it
// is the series' alone and tight: the series term is within a factor 2.
TEST(PiBound, EachPartCoversItsOwnError) {
  for (std::uint64_t digits : {100, 2000, 9628, 50000}) {
    measured floats = measure(digits + 60, digits);
    EXPECT_LE(floats.actual, floats.bound) << digits << " digits, float phase";
    EXPECT_LE(floats.bound, floats.actual + 20) << digits << " digits, float phase";
    measured series = measure(digits, digits + 60);
    EXPECT_LE(series.actual, series.bound) << digits << " digits, series";
    EXPECT_LE(series.bound, series.actual + 1) << digits << " digits, series";
  }
}

TEST(PiRun, WidensOnlyWhenTheRoundingIsInDoubt) {
  struct {
    std::uint64_t digits;
    int runs;
  } cases[] = {{100, 1}, {1000, 1}, {760, 2}, {105423, 2}};
  for (auto c : cases) {
    testing::internal::CaptureStdout();
    pi_result r = pi_run(c.digits, {.dots = false});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.digits << ": the wider run is silent";
    EXPECT_EQ(r.runs, c.runs) << c.digits;
    EXPECT_EQ(std::string_view(r.number), pi_reference(c.digits)) << c.digits;
  }
}

// Every hexadecimal count to 2000: MPFR's digits, and a plan that covers
// them (the bound decides every last digit the first time).  A million is
// the program test's: a run that large here leaves the heap settings of its
// later phases to the tests that follow.
TEST(PiRun, HexadecimalDigitsAreMpfrs) {
  for (std::uint64_t n = 0; n <= 2000; n++) {
    pi_result r = pi_run(n, {.dots = false, .hex = true});
    ASSERT_EQ(std::string_view(r.number), pi_hex_reference(n)) << n << " hexadecimal digits";
    EXPECT_EQ(r.runs, 1) << n;
  }
}

}  // namespace
}  // namespace tallisk
