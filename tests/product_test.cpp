// The product layer against GMP's own products: sizes around the threshold
// and far above it, very different operand sizes, zero and one-limb
// operands, signs, every aliasing, and the split of products above the cap.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include "product.hpp"

namespace tallisk {
namespace {

class Product : public ::testing::Test {
 protected:
  void SetUp() override {
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, seed);
    saved_cap = prod_max_limbs;
  }
  void TearDown() override {
    gmp_randclear(state);
    prod_max_limbs = saved_cap;
  }
  mpz_class random_limbs(mp_size_t limbs) {
    mpz_class x;
    mpz_rrandomb(x.get_mpz_t(), state, static_cast<mp_bitcnt_t>(limbs) * GMP_NUMB_BITS);
    if (mpz_urandomb_ui(2)) x = -x;
    return x;
  }
  unsigned long mpz_urandomb_ui(unsigned long n) { return gmp_urandomm_ui(state, n); }
  // Every aliasing of prod_mul on a and b against mpz_mul.
  void check(const mpz_class &a, const mpz_class &b, const char *what) {
    mpz_class want = a * b, r;
    prod_mul(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    EXPECT_EQ(r, want) << what << ", seed " << seed;
    mpz_class x = a;
    prod_mul(x.get_mpz_t(), x.get_mpz_t(), b.get_mpz_t());
    EXPECT_EQ(x, want) << what << ": r = a, seed " << seed;
    x = b;
    prod_mul(x.get_mpz_t(), a.get_mpz_t(), x.get_mpz_t());
    EXPECT_EQ(x, want) << what << ": r = b, seed " << seed;
    x = a;
    prod_mul(x.get_mpz_t(), x.get_mpz_t(), x.get_mpz_t());
    EXPECT_EQ(x, a * a) << what << ": r = a = b, seed " << seed;
  }
  static constexpr unsigned seed = 5;
  gmp_randstate_t state;
  mp_size_t saved_cap;
};

TEST_F(Product, AgreesWithGmp) {
  const mp_size_t t = prod_flint_limbs;
  struct {
    mp_size_t an, bn;
    const char *why;
  } cases[] = {
      {0, 0, "zeros"},           {0, 5000, "zero times large"}, {1, 1, "one limb"},
      {1, 9000, "one limb times large"}, {t - 1, t - 1, "just below the threshold"},
      {t, t, "at the threshold"},        {t + 1, t, "just above"},
      {20 * t, t, "very different sizes"}, {60000, 45000, "far above"},
  };
  for (auto &c : cases) check(random_limbs(c.an), random_limbs(c.bn), c.why);
}

// With a small cap the large products are split: halves of the longer
// operand, and Karatsuba's three products, down to pieces under the cap.
TEST_F(Product, SplitAboveTheCap) {
  prod_max_limbs = 3 * prod_flint_limbs;
  const mp_size_t t = prod_flint_limbs;
  struct {
    mp_size_t an, bn;
    const char *why;
  } cases[] = {
      {2 * t, 2 * t, "balanced: Karatsuba"}, {9 * t, t + 7, "unbalanced: halves"},
      {7 * t + 3, 5 * t, "both, nested"},    {3 * t, 3 * t - 1, "odd split"},
  };
  for (auto &c : cases) check(random_limbs(c.an), random_limbs(c.bn), c.why);
  // A power of two and 2^k - 1 make halves that are zero or all ones.
  mpz_class p2 = mpz_class(1) << (GMP_NUMB_BITS * 4 * t), ones = p2 - 1;
  check(p2, ones, "2^k (2^k - 1)");
  check(ones, ones, "(2^k - 1)^2");
}

}  // namespace
}  // namespace tallisk
