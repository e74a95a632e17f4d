// The run's formulas: worked values, and agreement with MPFR at 64 bits, which
// performs the same 64-bit-significand, round-to-nearest arithmetic by its own
// means.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <mpfr.h>

#include "extended.hpp"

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

TEST(Plan, AgreesWithMpfrAt64Bits) {
  const unsigned seed = 20261218;
  std::mt19937_64 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  ext64 x;
  for (int i = 0; i < 20000; i++) {
    std::uint64_t digits = random() % 10151618678u;
    ASSERT_EQ(ext_terms(digits), static_cast<std::int64_t>(x.set(digits + 3).div(14.181647462725477).trunc()))
        << digits;
    ASSERT_EQ(ext_precision(digits), x.set(digits).mul(3.321928094887362).add(16.0).trunc()) << digits;

    std::uint32_t n = static_cast<std::uint32_t>(random() % 715827882) + 2;
    std::uint32_t a = static_cast<std::uint32_t>(random() % (715827884u - n));
    if (i % 2) n = n / 1250 * 1250 + 1250;  // the products that are integers in exact arithmetic
    ASSERT_EQ(ext_split(a, n), static_cast<std::uint32_t>(x.set(std::uint64_t{n}).mul(0.5224).add(std::uint64_t{a}).trunc()))
        << a << " " << n;

    std::int64_t t = static_cast<std::int64_t>(random() % 715827883);
    double pct = ext_percent(t);
    ASSERT_EQ(pct, x.set(static_cast<std::uint64_t>(t)).div(100.0).to_double()) << t;
    double mark = static_cast<double>(random() % 715827883) + pct;
    ASSERT_EQ(ext_progress_step(mark, 2 * pct), x.set(mark).add(2 * pct).to_double()) << mark;
  }
}

}  // namespace
}  // namespace tallisk
