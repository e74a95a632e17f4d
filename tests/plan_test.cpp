// The run's formulas: worked values, and agreement with MPFR at 64 bits, which
// performs the same 64-bit-significand, round-to-nearest arithmetic by its own
// means.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <mpfr.h>

#include "plan/plan.hpp"

namespace tallisk {
namespace {

// a op b in MPFR at 64 bits, one rounding per operation.
class ext64 {
 public:
  ext64() { mpfr_init2(x, 64); }
  ~ext64() { mpfr_clear(x); }
  ext64 &set(std::uint64_t v) {
    mpfr_set_uj(x, v, MPFR_RNDN);
    return *this;
  }
  ext64 &set(double v) {
    mpfr_set_d(x, v, MPFR_RNDN);
    return *this;
  }
  ext64 &mul(double v) {
    mpfr_mul_d(x, x, v, MPFR_RNDN);
    return *this;
  }
  ext64 &div(double v) {
    mpfr_div_d(x, x, v, MPFR_RNDN);
    return *this;
  }
  ext64 &add(double v) {
    mpfr_add_d(x, x, v, MPFR_RNDN);
    return *this;
  }
  ext64 &add(std::uint64_t v) {
    mpfr_t w;
    mpfr_init2(w, 64);
    mpfr_set_uj(w, v, MPFR_RNDN);
    mpfr_add(x, x, w, MPFR_RNDN);
    mpfr_clear(w);
    return *this;
  }
  std::uint64_t trunc() const { return mpfr_get_uj(x, MPFR_RNDZ); }
  double to_double() const { return mpfr_get_d(x, MPFR_RNDN); }

 private:
  mpfr_t x;
};

TEST(Plan, TermCounts) {
  struct {
    std::uint64_t digits;
    std::int64_t terms;
  } cases[] = {
      {0, 0},          {11, 0},           {12, 1},         {25, 1},     {26, 2},
      {100, 7},        {1000, 70},        {23651, 1667},   {23652, 1668},  // 6 * 1668 > 10006
      {1000000, 70513}, {100000000, 7051367}, {10151618677, 715827882},
  };
  for (auto [digits, expected] : cases) EXPECT_EQ(ext_terms(digits), expected) << digits;
}

TEST(Plan, PrecisionRequests) {
  EXPECT_EQ(ext_precision(0), 16u);
  EXPECT_EQ(ext_precision(100), 348u);
  EXPECT_EQ(ext_precision(1000), 3337u);
  EXPECT_EQ(ext_precision(1000000), 3321944u);
}

TEST(Plan, SplitPoints) {
  for (std::uint32_t n = 2; n <= 22; n++) EXPECT_EQ(ext_split(0, n), n / 2) << n;
  EXPECT_EQ(ext_split(0, 23), 12u);
  EXPECT_EQ(ext_split(0, 24), 12u);
  EXPECT_EQ(ext_split(0, 25), 13u);
  // n * 0.5224 is 653 exactly, but the double nearest 0.5224 lies below it.
  EXPECT_EQ(ext_split(0, 1250), 652u);
  EXPECT_EQ(ext_split(0, 2500), 1305u);
  EXPECT_EQ(ext_split(1000000, 1250), 1000652u);
  EXPECT_EQ(ext_split(17, 1250), 669u);
  EXPECT_EQ(ext_split(4000000000u, 200000000u), 4104479999u);
  // A sum that crosses 2^20 has a coarser last place, which rounds it up to
  // the integer.
  EXPECT_EQ(ext_split(1048575, 1250), 1049228u);
}

// Both paths against MPFR on a random sample.
TEST(Plan, AgreesWithMpfrAt64Bits) {
  const unsigned seed = 20261218;
  std::mt19937_64 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  ext64 x;
  for (int i = 0; i < 20000; i++) {
    std::uint64_t digits = random() % 10151618678u;
    auto terms = static_cast<std::int64_t>(x.set(digits + 3).div(14.181647462725477).trunc());
    ASSERT_EQ(ext_terms(digits), terms) << digits;
    ASSERT_EQ(ext_terms_exact(digits), terms) << digits;
    std::uint64_t bits = x.set(digits).mul(3.321928094887362).add(16.0).trunc();
    ASSERT_EQ(ext_precision(digits), bits) << digits;
    ASSERT_EQ(ext_precision_exact(digits), bits) << digits;

    std::uint32_t n = static_cast<std::uint32_t>(random() % 715827882) + 2;
    std::uint32_t a = static_cast<std::uint32_t>(random() % (715827884u - n));
    if (i % 2) n = n / 1250 * 1250 + 1250;  // the products that are integers in exact arithmetic
    auto mid = static_cast<std::uint32_t>(x.set(std::uint64_t{n}).mul(0.5224).add(std::uint64_t{a}).trunc());
    ASSERT_EQ(ext_split(a, n), mid) << a << " " << n;
    ASSERT_EQ(ext_split_exact(a, n), mid) << a << " " << n;

    std::int64_t t = static_cast<std::int64_t>(random() % 715827883);
    double pct = x.set(static_cast<std::uint64_t>(t)).div(100.0).to_double();
    ASSERT_EQ(ext_percent(t), pct) << t;
    ASSERT_EQ(ext_percent_exact(t), pct) << t;
    double mark = static_cast<double>(random() % 715827883) + pct * static_cast<double>(random() % 50);
    double next = x.set(mark).add(2 * pct).to_double();
    ASSERT_EQ(ext_progress_step(mark, 2 * pct), next) << mark;
    ASSERT_EQ(ext_progress_step_exact(mark, 2 * pct), next) << mark;
  }
}

// The integer path against long double, where that is the x87 format.
class BothPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ext_native) GTEST_SKIP() << "long double has no 64-bit significand here";
  }
  void split(std::uint32_t a, std::uint32_t n) {
    ASSERT_EQ(ext_split_exact(a, n), ext_split_native(a, n)) << "a " << a << " n " << n;
  }
  void plan(std::uint64_t digits) {
    ASSERT_EQ(ext_terms_exact(digits), ext_terms_native(digits)) << digits;
    ASSERT_EQ(ext_precision_exact(digits), ext_precision_native(digits)) << digits;
  }
  // The marks of a whole run of t terms.
  void progress_marks(std::int64_t t) {
    double pct = ext_percent_native(t);
    ASSERT_EQ(ext_percent_exact(t), pct) << t;
    double mark = 0;
    for (int dot = 0; dot < 52; dot++) {
      double next = ext_progress_step_native(mark, 2 * pct);
      ASSERT_EQ(ext_progress_step_exact(mark, 2 * pct), next) << "terms " << t << " dot " << dot;
      mark = next;
    }
  }
};

TEST_F(BothPaths, RandomSample) {
  const unsigned seed = 5;
  std::mt19937_64 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int i = 0; i < 1000000; i++) {
    std::uint64_t r = random();
    std::uint32_t n = static_cast<std::uint32_t>(r % 715827882) + 2;
    split(static_cast<std::uint32_t>((r >> 32) % (715827884u - n)), n);
    plan(random() % 10151618678u);
    std::int64_t t = static_cast<std::int64_t>(random() % 715827883);
    ASSERT_EQ(ext_percent_exact(t), ext_percent_native(t)) << t;
    double mark = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 40));
    double step = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80));
    ASSERT_EQ(ext_progress_step_exact(mark, step), ext_progress_step_native(mark, step)) << mark << " " << step;
  }
}

TEST_F(BothPaths, SplitHardCases) {
  // Multiples of 1250, whose exact products are integers, from sums just
  // below powers of two (where the last place coarsens) and from everywhere.
  for (std::uint32_t n = 1250; n <= 715827882; n = n < 1250000 ? n + 1250 : n * 3 / 2500 * 1250) {
    for (int k = 1; k < 31; k++) {
      split((1u << k) - 1, n);
      split((1u << k) - n % (1u << k), n);
      split(1u << k, n);
    }
    split(0, n);
    split(n / 3, n);
  }
  for (std::uint32_t n = 2; n < 100000; n++) split(0, n), split(715827882 - n, n);
}

TEST_F(BothPaths, TermCountThresholds) {
  // Counts whose quotient lies just below or above an integer m.
  for (std::uint64_t m = 1; m < 715827883; m = m < 300000 ? m + 1 : m * 17 / 16) {
    auto edge = static_cast<std::uint64_t>(static_cast<double>(m) * 14.181647462725477);
    for (std::uint64_t d = edge - 2; d <= edge + 2; d++)
      if (d >= 3) plan(d - 3);
  }
  // Far past the largest count lie the first quotients close enough below an
  // integer for the rounding to reach it.
  for (std::uint64_t digits : {19475255531991948ull, 32600487072299765ull, 99592626204393286ull}) plan(digits);
  EXPECT_EQ(ext_terms_exact(19475255531991948ull), 1373271729055457);  // the quotient is 1373271729055456.99...
}

TEST_F(BothPaths, PrecisionNearIntegers) {
  // Multiples of the continued-fraction denominators of the constant make
  // digits * log2(10) + 16 nearly integral.
  std::uint64_t num = static_cast<std::uint64_t>(std::ldexp(3.321928094887362, 51)), den = std::uint64_t{1} << 51;
  std::uint64_t q0 = 0, q1 = 1;  // denominators of the convergents
  while (den != 0 && q1 < 10151618677u) {
    std::uint64_t a = num / den;
    std::uint64_t q2 = a * q1 + q0;
    for (std::uint64_t j = 1; j * q2 <= 10151618677u && j < 20000; j++) {
      plan(j * q2);
      plan(j * q2 - 1);
    }
    q0 = q1, q1 = q2;
    std::uint64_t rest = num % den;
    num = den, den = rest;
  }
}

TEST_F(BothPaths, ProgressRuns) {
  // Every run up to 20000 terms, then a spread of larger ones.
  for (std::int64_t t = 0; t <= 20000; t++) progress_marks(t);
  for (std::int64_t t = 20000; t < 715827883; t = t * 101 / 100 + 7) progress_marks(t);
  progress_marks(715827882);
  progress_marks(705136);
}

}  // namespace
}  // namespace tallisk
