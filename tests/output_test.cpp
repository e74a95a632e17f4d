// Writing a float in GMP's form with its digits correctly rounded, where
// GMP's own conversion misses.
#include <gtest/gtest.h>

#include <mpfr.h>

#include "output.hpp"
#include "support.hpp"

namespace tallisk {
namespace {

TEST(Output, RoundsAndWritesGmpForm) {
  struct {
    const char *value;
    std::uint64_t digits;
    const char *text;
  } cases[] = {
      {"3.1415", 3, "0.314e1"},       {"2.96", 2, "0.3e1"},       // trailing zero dropped
      {"9.996", 3, "0.1e2"},          {"0.5", 10, "0.5e0"},       // all nines carry into the exponent
      {"1234.5", 4, "0.1235e4"},      {"1234.49", 4, "0.1234e4"}, // a half rounds up
      {"-2.96", 2, "-0.3e1"},         {"0", 5, "0"},
      {"0.000123456", 3, "0.123e-3"}, {"3.1415926535", 1, "0.3e1"},
  };
  for (auto &c : cases) {
    mpf_t x;
    mpf_init2(x, 128);
    mpf_set_str(x, c.value, 10);
    EXPECT_EQ(out_gmp_form(x, c.digits), c.text) << c.value << " to " << c.digits;
    mpf_clear(x);
  }
}

// pi to 597 significant digits: GMP's mpf_get_str ends in ...694, the digits
// that follow (5132...) make it ...6941.
TEST(Output, RoundsWhereGmpDoesNot) {
  mpfr_t pi;
  mpfr_init2(pi, 2048);
  mpfr_const_pi(pi, MPFR_RNDN);
  mpf_t x;
  mpf_init2(x, 2048);
  mpfr_get_f(x, pi, MPFR_RNDN);

  mp_exp_t exponent;
  std::string gmp_text = gmp_string(mpf_get_str(nullptr, &exponent, 10, 597, x));

  std::string ours = out_gmp_form(x, 597);
  EXPECT_EQ(ours, pi_reference(596));
  EXPECT_EQ(ours.substr(ours.size() - 6), "6941e1");
  EXPECT_NE("0." + gmp_text + "e1", ours);  // if this fails, GMP has learnt to round
  mpf_clear(x);
  mpfr_clear(pi);
}

}  // namespace
}  // namespace tallisk
