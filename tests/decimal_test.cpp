// The exact conversion and the rounding decision, against MPFR's correct
// rounding, on values built to sit close to a boundary.
#include <gtest/gtest.h>

#include <gmpxx.h>
#include <mpfr.h>

#include <random>
#include <vector>

#include "decimal/decimal.hpp"
#include "support.hpp"

namespace tallisk {
namespace {

// out_decide on the decimal value `text` held exactly at `bits` bits, or
// with hex out_decide_hex on the hexadecimal one.
out_decision decide(const char *text, std::uint64_t n, double bound, mp_bitcnt_t bits = 512, bool hex = false) {
  mpf_t x;
  mpf_init2(x, bits);
  mpf_set_str(x, text, hex ? 16 : 10);
  out_decision d = hex ? out_decide_hex(x, n, ebound::of(bound)) : out_decide(x, n, ebound::of(bound));
  mpf_clear(x);
  return d;
}

TEST(Output, DecidesAndWritesGmpForm) {
  struct {
    const char *value;
    std::uint64_t n;
    double bound;
    const char *text;  // "" when undecided
  } cases[] = {
      {"3.1415", 2, 1e-3, "0.314e1"},
      {"2.96", 1, 1e-3, "0.3e1"},             // trailing zero dropped
      {"9.996", 2, 1e-3, "0.1e2"},            // the rounding carries into the exponent
      {"1.2345", 3, 1e-9, ""},               // exactly half-way: never decided
      {"1.23449", 3, 0.009, "0.1234e1"},      // 0.01 units below the boundary
      {"1.23449", 3, 0.011, ""},
      {"1.23451", 3, 0.009, "0.1235e1"},      // 0.01 units above it
      {"1.23451", 3, 0.011, ""},
      {"3.14159", 5, 0.1, "0.314159e1"},      // exact at n: half a unit from either boundary
      {"3.1415926535", 0, 0.1, "0.3e1"},
      {"1.99999999999999999999", 5, 1e-10, "0.2e1"},
  };
  for (auto &c : cases) {
    out_decision d = decide(c.value, c.n, c.bound);
    EXPECT_EQ(d.decided, *c.text != '\0') << c.value << " to " << c.n;
    EXPECT_EQ(d.text, c.text) << c.value << " to " << c.n;
  }
}

// The hexadecimal decision on the same shapes: the digits are the value's
// bits, and what follows them is the distance to the boundary.
TEST(Output, DecidesHexadecimalDigits) {
  struct {
    const char *value;  // in hexadecimal
    std::uint64_t n;
    double bound;
    const char *text;  // "" when undecided
  } cases[] = {
      {"3.243f6a88", 3, 1e-3, "0.3244@1"},
      {"1.0001", 3, 1e-3, "0.1@1"},           // trailing zeros dropped
      {"f.ff9", 2, 1e-3, "0.1@2"},            // the rounding carries into the exponent
      {"f.ff8", 2, 1e-9, ""},                 // exactly half-way: never decided
      {"1.237ff", 2, 0.0002, "0.123@1"},      // 0.000244 units below the boundary
      {"1.237ff", 2, 0.0003, ""},
      {"1.7ff", 1, 1e-3, "0.18@1"},
      {"2.a", 1, 0.1, "0.2a@1"},              // exact at n: half a unit from either boundary
      {"2.a", 1, 0.6, ""},                    // a bound of half a unit decides nothing
      {"3.243f6a88", 0, 0.1, "0.3@1"},
  };
  for (auto &c : cases) {
    out_decision d = decide(c.value, c.n, c.bound, 512, true);
    EXPECT_EQ(d.decided, *c.text != '\0') << c.value << " to " << c.n;
    EXPECT_EQ(d.text, c.text) << c.value << " to " << c.n;
  }
}

// 1 + 2^-k and 2 - 2^-k: runs of 0s and of 9s reach past the last digit, so
// the rounding borrows or carries through all of them.  The digits must be
// MPFR's correctly rounded ones.
TEST(Output, ExactNearCarriesAndBorrows) {
  mpfr_t ref;
  mpfr_init2(ref, 4000);
  for (int k = 5; k < 3000; k += 97) {
    for (int sign : {-1, 1}) {
      mpf_t x;
      mpf_init2(x, 3100);
      mpf_set_ui(x, 1);
      mpf_t tiny;
      mpf_init2(tiny, 64);
      mpf_set_ui(tiny, 1);
      mpf_div_2exp(tiny, tiny, k);
      if (sign < 0) {
        mpf_set_ui(x, 2);
        mpf_sub(x, x, tiny);
      } else {
        mpf_add(x, x, tiny);
      }
      for (std::uint64_t n : {1ul, 10ul, 100ul, 500ul, 900ul}) {
        out_decision d = out_decide(x, n, ebound::of(1e-30));
        mpfr_set_f(ref, x, MPFR_RNDN);
        mpfr_exp_t e;
        char *t = mpfr_get_str(nullptr, &e, 10, n + 1, ref, MPFR_RNDN);
        std::string want = t;
        mpfr_free_str(t);
        while (want.size() > 1 && want.back() == '0') want.pop_back();
        want = "0." + want + "e" + std::to_string(e);
        ASSERT_TRUE(d.decided) << k << " " << sign << " " << n;
        EXPECT_EQ(std::string_view(d.text), want) << k << " " << sign << " " << n;
      }
      mpf_clear(x);
      mpf_clear(tiny);
    }
  }
  mpfr_clear(ref);
}

// x to n + 1 significant digits, correctly rounded by MPFR, in GMP's form.
std::string mpfr_reference(const mpf_t x, std::uint64_t n) {
  mpfr_t ref;
  mpfr_init2(ref, mpf_get_prec(x) + 128);
  mpfr_set_f(ref, x, MPFR_RNDN);
  mpfr_exp_t e;
  char *t = mpfr_get_str(nullptr, &e, 10, n + 1, ref, MPFR_RNDN);
  std::string want = t;
  mpfr_free_str(t);
  mpfr_clear(ref);
  while (want.size() > 1 && want.back() == '0') want.pop_back();
  return "0." + want + "e" + std::to_string(e);
}

// The digits after the point where the conversion of n digits with leaves of
// `leaf` digits splits its blocks: the high half of a block has ceil(n/2).
void block_ends(std::uint64_t off, std::uint64_t n, std::uint64_t leaf, std::vector<std::uint64_t> &ends) {
  if (n <= leaf) return;
  std::uint64_t h = (n + 1) / 2;
  ends.push_back(off + h);
  block_ends(off, h, leaf, ends);
  block_ends(off + h, n - h, leaf, ends);
}

// "1." and n + 60 random digits with runs of `fill`, 30 long, ending
// `shift` digits past every block boundary of the conversion of n digits
// with leaves of `leaf` digits (and running into the next block).
std::string runs_at_block_ends(std::uint64_t n, std::uint64_t leaf, char fill, int shift, std::mt19937 &random) {
  std::vector<std::uint64_t> ends;
  block_ends(0, n, leaf, ends);
  ends.push_back(n);
  std::string text = "1.";
  for (std::uint64_t i = 0; i < n + 60; i++) text += static_cast<char>('0' + random() % 10);
  for (std::uint64_t end : ends)
    for (std::uint64_t i = end + shift > 30 ? end + shift - 30 : 0; i < end + shift && i < n + 60; i++)
      text[2 + i] = fill;
  return text;
}

// The runs at every block boundary of every level, converted with small
// leaves so that there are many levels, at the sizes around each leaf
// size, on one thread (a level at a time) and on two (a block's halves at
// once).
TEST(Output, RunsOfNinesAndZerosAcrossEveryBlockBoundary) {
  const unsigned seed = 7;
  std::mt19937 random(seed);
  int checked = 0;
  for (int threads : {1, 2}) {
    for (std::uint64_t leaf : {1ul, 3ul, 16ul, 1000ul}) {
      for (std::uint64_t n : {leaf, leaf + 1, 2 * leaf + 1, 37ul, 400ul, 2500ul}) {
        for (char fill : {'9', '0'}) {
          for (int shift : {0, 5, 29}) {
            std::string text = runs_at_block_ends(n, leaf, fill, shift, random);
            mpf_t x;
            mpf_init2(x, static_cast<mp_bitcnt_t>(4 * (n + 60)) + 256);
            mpf_set_str(x, text.c_str(), 10);
            out_decision d = out_decide(x, n, ebound::of(1e-40), leaf, threads);
            ASSERT_TRUE(d.decided) << "n " << n << " leaf " << leaf << ", seed " << seed;
            EXPECT_EQ(std::string_view(d.text), mpfr_reference(x, n)) << "n " << n << " leaf " << leaf << " fill " << fill
                                                    << " shift " << shift << " threads " << threads << ", seed " << seed;
            mpf_clear(x);
            checked++;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 2 * 4 * 6 * 2 * 3);
}

// Split across threads: where the threads have shared the number out, each
// cuts its block into parts that every thread then takes, largest first
// (odd counts leave blocks of two sizes), all reading the powers made
// before the threads start.  Runs at the block boundaries, the last digit's
// block among them, on 3, 5 and 15 threads.
TEST(Output, ThreadsShareTheConversionsParts) {
  const unsigned seed = 11;
  std::mt19937 random(seed);
  const std::uint64_t leaf = 1000;
  for (int threads : {3, 5, 15}) {
    for (std::uint64_t n : {60000ul, 200001ul}) {
      for (char fill : {'9', '0'}) {
        std::string text = runs_at_block_ends(n, leaf, fill, 29, random);
        mpf_t x;
        mpf_init2(x, static_cast<mp_bitcnt_t>(4 * (n + 60)) + 256);
        mpf_set_str(x, text.c_str(), 10);
        out_decision d = out_decide(x, n, ebound::of(1e-40), leaf, threads);
        ASSERT_TRUE(d.decided) << "n " << n << " threads " << threads;
        EXPECT_EQ(std::string_view(d.text), mpfr_reference(x, n)) << "n " << n << " fill " << fill << " threads " << threads
                                                << ", seed " << seed;
        mpf_clear(x);
      }
    }
  }
  prod_engine_done();
}

// The same at sizes whose upper levels multiply by powers long enough for
// the kept transforms, each level's power transformed once for all its
// blocks (those of 30,000 and 65,000 digits here), with the products
// wrapped around where that takes fewer points (78,125 and 156,250 digits
// and their halves), and on GMP's products.
TEST(Output, RunsAcrossBlockBoundariesOnTheKeptPowers) {
  const unsigned seed = 13;
  std::mt19937 random(seed);
  for (bool own : {true, false}) {
    prod_budget budget;
    budget.own_transforms = own;
    for (std::uint64_t n : {60000ul, 130001ul, 78125ul, 156250ul}) {
      for (char fill : {'9', '0'}) {
        std::string text = runs_at_block_ends(n, out_leaf_digits, fill, 3, random);
        mpf_t x;
        mpf_init2(x, static_cast<mp_bitcnt_t>(4 * (n + 60)) + 256);
        mpf_set_str(x, text.c_str(), 10);
        out_decision d = out_decide(x, n, ebound::of(1e-40), out_leaf_digits, 1, budget);
        ASSERT_TRUE(d.decided) << "n " << n << ", seed " << seed;
        EXPECT_EQ(std::string_view(d.text), mpfr_reference(x, n)) << "n " << n << " fill " << fill << (own ? " kept" : " GMP's")
                                                << ", seed " << seed;
        mpf_clear(x);
      }
    }
  }
}

// Random values of every size up to past two leaves, and the carry into the
// exponent (10 - 2^-k).
TEST(Output, RandomValuesAndTheLargestCarry) {
  const unsigned seed = 11;
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, seed);
  for (std::uint64_t n = 0; n <= 2100; n += n < 40 ? 1 : 97) {
    mpf_t x;
    mpf_init2(x, static_cast<mp_bitcnt_t>(4 * n) + 200);
    mpf_urandomb(x, state, static_cast<mp_bitcnt_t>(4 * n) + 200);
    mpf_mul_ui(x, x, 9);
    mpf_add_ui(x, x, 1);
    out_decision d = out_decide(x, n, ebound::of(1e-30), 16);
    if (d.decided) {
      EXPECT_EQ(std::string_view(d.text), mpfr_reference(x, n)) << n << " digits, seed " << seed;
    }
    mpf_clear(x);
  }
  gmp_randclear(state);
  mpf_t x;
  mpf_init2(x, 1000);
  mpf_set_ui(x, 10);
  mpf_t tiny;
  mpf_init2(tiny, 64);
  mpf_set_ui(tiny, 1);
  mpf_div_2exp(tiny, tiny, 500);
  mpf_sub(x, x, tiny);
  EXPECT_EQ(out_decide(x, 100, ebound::of(1e-30), 16).text, "0.1e2");
  mpf_clear(x);
  mpf_clear(tiny);
}

// A wrapped product's low bits: x y mod 2^s must lie in the interval that
// out_unwrap gives from x y mod (2^m - 1), for products that wrap by many
// bits, by few, not at all, and whose sum of halves reaches the modulus.
TEST(Output, UnwrapBoundsTheProductsLowBits) {
  const unsigned seed = 17;
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, seed);
  struct {
    mp_bitcnt_t s, p, m;
    const char *why;
  } cases[] = {
      {1000, 600, 1024, "576 bits wrapped"}, {1000, 30, 1024, "6 bits wrapped"},
      {900, 100, 1024, "none wrapped"},      {1024, 1024, 1024, "s = m"},
      {64, 64, 64, "one limb"},
  };
  mpz_class x, y, w, modulus, low, error, want;
  for (auto &c : cases) {
    modulus = (mpz_class(1) << c.m) - 1;
    for (int i = 0; i < 200; i++) {
      mpz_urandomb(x.get_mpz_t(), state, c.s);
      mpz_urandomb(y.get_mpz_t(), state, c.p);
      if (i == 0) x = (mpz_class(1) << c.s) - 1, y = (mpz_class(1) << c.p) - 1;  // all ones
      w = x * y % modulus;
      out_unwrap(low.get_mpz_t(), error.get_mpz_t(), w.get_mpz_t(), c.s, c.p, c.m);
      mpz_class product = x * y;
      mpz_fdiv_r_2exp(want.get_mpz_t(), product.get_mpz_t(), c.s);
      mpz_class above = want - low;
      mpz_fdiv_r_2exp(above.get_mpz_t(), above.get_mpz_t(), c.s);
      ASSERT_LT(above, error) << c.why << ", case " << i << ", seed " << seed;
      ASSERT_LT(error, mpz_class(1) << (c.s + c.p > c.m ? c.s + c.p - c.m + 1 : 2)) << c.why;
    }
  }
  gmp_randclear(state);
}

}  // namespace
}  // namespace tallisk
