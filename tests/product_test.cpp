// The product layer against GMP's own products: sizes around the threshold
// and far above it, very different operand sizes, zero and one-limb
// operands, signs, every aliasing, and the split of products above the cap.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/blocks.hpp"
#include "mul/product.hpp"
#if TALLISK_HAVE_TRANSFORM
#include "mul/transform.h"
#endif

namespace tallisk {
namespace {

#if TALLISK_HAVE_TRANSFORM
constexpr bool have_transforms = true;
#else
constexpr bool have_transforms = false;
#endif

class Product : public ::testing::Test {
 protected:
  void SetUp() override {
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, seed);
  }
  void TearDown() override {
    gmp_randclear(state);
  }
  mpz_class random_limbs(mp_size_t limbs) {
    mpz_class x;
    mpz_rrandomb(x.get_mpz_t(), state, static_cast<mp_bitcnt_t>(limbs) * GMP_NUMB_BITS);
    if (mpz_urandomb_ui(2)) x = -x;
    return x;
  }
  unsigned long mpz_urandomb_ui(unsigned long n) { return gmp_urandomm_ui(state, n); }
  // x = a random integer of `limbs` limbs, moved down by up to 999 bits.
  void random_float(mpf_class &x, mp_size_t limbs) {
    mpz_class m = random_limbs(limbs);
    mpf_set_z(x.get_mpf_t(), m.get_mpz_t());
    mpf_div_2exp(x.get_mpf_t(), x.get_mpf_t(), gmp_urandomm_ui(state, 1000));
  }
  // The same limbs, exponent and sign.
  static bool same(const mpf_class &x, const mpf_class &y) {
    mpf_srcptr a = x.get_mpf_t(), b = y.get_mpf_t();
    return a->_mp_size == b->_mp_size && a->_mp_exp == b->_mp_exp &&
           mpn_cmp(a->_mp_d, b->_mp_d, std::abs(a->_mp_size)) == 0;
  }
  // Every aliasing of prod_mul on a and b against mpz_mul.
  void check(const mpz_class &a, const mpz_class &b, const char *what) {
    mpz_class want = a * b, r;
    prod_mul(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t(), budget);
    EXPECT_EQ(r, want) << what << ", seed " << seed;
    mpz_class x = a;
    prod_mul(x.get_mpz_t(), x.get_mpz_t(), b.get_mpz_t(), budget);
    EXPECT_EQ(x, want) << what << ": r = a, seed " << seed;
    x = b;
    prod_mul(x.get_mpz_t(), a.get_mpz_t(), x.get_mpz_t(), budget);
    EXPECT_EQ(x, want) << what << ": r = b, seed " << seed;
    x = a;
    prod_mul(x.get_mpz_t(), x.get_mpz_t(), x.get_mpz_t(), budget);
    EXPECT_EQ(x, a * a) << what << ": r = a = b, seed " << seed;
  }
  void split_above_the_cap();
  void heap_limit_splits_the_large_products();
#if TALLISK_HAVE_TRANSFORM
  // Runs body at each width of the kept transforms' vector loops this processor
  // has (four doubles, and eight with AVX-512), the widest left in use.
  template <typename Body>
  void at_each_width(Body body) {
    for (int want : {4, 8}) {
      int lanes = tr_lanes(want);
      if (lanes != want) continue;
      SCOPED_TRACE(testing::Message() << lanes << " lanes");
      body();
    }
    tr_lanes(8);
  }
#endif
  static constexpr unsigned seed = 5;
  gmp_randstate_t state;
  prod_budget budget;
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
      {prod_mid_result - prod_mid_limbs, prod_mid_limbs, "mid-sized, to the transform directly"},
      {prod_fft_limbs - 1, prod_fft_limbs - 1, "the largest mid-sized"},
      {prod_mid_result - prod_mid_limbs - 1, prod_mid_limbs, "just below the mid-sized results"},
  };
  for (bool own : {false, true}) {
    budget.own_transforms = own;
    SCOPED_TRACE(own ? "on the kept transforms" : "on FLINT's");
    for (auto &c : cases) check(random_limbs(c.an), random_limbs(c.bn), c.why);
  }
}

// Products by one factor whose transform is kept: against GMP's for x up to
// the longest said and beyond it, zero, both signs and r = x; kept only
// where the factor reaches the transforms' sizes and its room fits the
// ceiling, and right either way.
TEST_F(Product, ByOneFactorAgreesWithGmp) {
  struct {
    mp_size_t fn, longest;
    std::size_t heap_bytes;
    bool kept;
    const char *why;
  } cases[] = {
      {prod_by_limbs - 1, 3000, 0, false, "a factor below the kept sizes"},
      {prod_by_limbs, 3000, 0, true, "the shortest factor kept"},
      {9000, 22000, 0, true, "large"},
      {9000, 2000, 0, true, "the others shorter than the factor"},
      {60000, 140000, std::size_t{1} << 20, false, "a ceiling the room does not fit"},
  };
  auto body = [&] {
    for (bool own : {false, true}) {
      for (auto &c : cases) {
        budget.own_transforms = own;
        budget.heap_bytes = c.heap_bytes;
        SCOPED_TRACE(testing::Message() << c.why << (own ? ", kept transforms" : ", FLINT's") << ", seed " << seed);
        mpz_class f = random_limbs(c.fn);
        prod_by by(f.get_mpz_t(), c.longest, budget);
        EXPECT_EQ(by.kept(), have_transforms && own && c.kept);
        for (mp_size_t xn : {mp_size_t{0}, mp_size_t{1}, c.longest / 2, c.longest, c.longest + 1}) {
          mpz_class x = random_limbs(xn), r;
          by.mul(r.get_mpz_t(), x.get_mpz_t());
          EXPECT_EQ(r, x * f) << xn << " limbs";
          mpz_class want = x * f;
          by.mul(x.get_mpz_t(), x.get_mpz_t());
          EXPECT_EQ(x, want) << xn << " limbs, r = x";
        }
      }
    }
    budget = {};
  };
#if TALLISK_HAVE_TRANSFORM
  at_each_width(body);
  prod_thread_done();
#else
  body();
#endif
}

#if TALLISK_HAVE_TRANSFORM
// Products by one factor wanted only modulo 2^(64 N) - 1: wrapped where the
// power of two at or above the limbs asked for takes fewer points than the
// whole longest product; against GMP's product so reduced, for x up to N
// limbs.  Checked, each counts as a wrapped product and agrees modulo
// 2^64 - 1, all ones (the modulus itself) too.  And where the heap has
// filled since f's transform was made, the whole product wrapped by hand.
TEST_F(Product, ByOneFactorWrappedAgreesWithGmp) {
  budget.own_transforms = true;
  struct {
    mp_size_t wrap;
    bool checking;
    mp_size_t wrapped;
    const char *why;
  } cases[] = {
      {12100, false, 16384, "16384 points against the whole product's 17152"},
      {16500, false, 0, "32768 points: the whole product is fewer"},
      {0, false, 0, "no wrap asked for"},
      {12100, true, 16384, "the products checked"},
  };
  const mp_size_t fn = 5000, longest = 12000;
  at_each_width([&] {
    for (auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.why << ", seed " << seed);
      mpz_class f = abs(random_limbs(fn));
      prod_set_checking(c.checking);
      prod_by by(f.get_mpz_t(), longest, budget, c.wrap);
      EXPECT_EQ(by.wrapped(), c.wrapped);
      EXPECT_TRUE(by.kept());
      if (!by.wrapped()) continue;
      mpz_class modulus = (mpz_class(1) << (c.wrapped * GMP_NUMB_BITS)) - 1;
      for (mp_size_t xn : {mp_size_t{0}, mp_size_t{1}, longest, c.wrapped}) {
        mpz_class x = abs(random_limbs(xn)), r;
        mpz_class want = x * f % modulus;
        by.mul_wrapped(r.get_mpz_t(), x.get_mpz_t());
        EXPECT_EQ(r, want) << xn << " limbs";
        by.mul_wrapped(x.get_mpz_t(), x.get_mpz_t());
        EXPECT_EQ(x, want) << xn << " limbs, r = x";
      }
      // Limbs of all ones: the residue's largest coefficients, and a
      // product that is a multiple of the modulus.
      mpz_class ones = modulus;
      mpz_class r;
      by.mul_wrapped(r.get_mpz_t(), ones.get_mpz_t());
      EXPECT_EQ(r, 0);
      prod_check_counts counts = prod_checks();
      prod_set_checking(false);
      EXPECT_EQ(counts.wrapped, c.checking ? 9u : 0u);
      EXPECT_EQ(counts.failed, 0u);
    }
    if (prod_heap_readable()) {
      // Ten times the sizes, so that the room is weighed against the ceiling.
      prod_thread_done();
      mpz_class f = abs(random_limbs(10 * fn));
      std::size_t bytes = tr_doubles(17) * sizeof(double);
      // f's transform, the room and the numbers fit; then the filler takes the room's place.
      std::size_t numbers = (10 * longest + 131072) * sizeof(mp_limb_t);
      budget.heap_bytes = prod_heap_in_use() + 2 * bytes + numbers + bytes / 2;
      prod_by by(f.get_mpz_t(), 10 * longest, budget, 121000);
      ASSERT_EQ(by.wrapped(), 131072);
      std::vector<char> filler(2 * bytes);
      ASSERT_GT(prod_heap_in_use() + bytes, budget.heap_bytes);
      mpz_class modulus = (mpz_class(1) << (131072 * GMP_NUMB_BITS)) - 1;
      mpz_class x = abs(random_limbs(10 * longest)), r;
      by.mul_wrapped(r.get_mpz_t(), x.get_mpz_t());
      EXPECT_EQ(r, x * f % modulus) << "the room refused, seed " << seed;
      budget.heap_bytes = 0;
    }
  });
  prod_thread_done();
}
#endif

// With a small cap the large products are split: halves of the longer
// operand, and Karatsuba's three products, down to pieces under the cap,
// on FLINT's and on the kept transforms.
TEST_F(Product, SplitAboveTheCap) {
  for (bool own : {false, true}) {
    budget.own_transforms = own;
    SCOPED_TRACE(own ? "on the kept transforms" : "on FLINT's");
    split_above_the_cap();
  }
}

#if TALLISK_HAVE_TRANSFORM
// The kept transforms take a product whose shorter operand is at the end of
// their range, with every limb all ones (the largest coefficients), square
// or not; one limb beyond it goes to FLINT, having given back the room that
// the one before left.
TEST_F(Product, OwnTransformsToTheEndOfTheirRange) {
  budget.own_transforms = true;
  const auto m = static_cast<mp_size_t>(2 * tr_max_short());
  ASSERT_TRUE(prod_own_range(m));
  ASSERT_FALSE(prod_own_range(m + 1));
  auto pow2 = [](mp_size_t n) -> mpz_class { return mpz_class(1) << (n * GMP_NUMB_BITS); };
  auto ones = [&](mp_size_t n) -> mpz_class { return pow2(n) - 1; };
  // (2^x - 1)(2^y - 1) = 2^(x + y) - 2^x - 2^y + 1
  auto product_of_ones = [&](mp_size_t x, mp_size_t y) -> mpz_class { return pow2(x + y) - pow2(x) - pow2(y) + 1; };
  struct {
    mp_size_t an, bn;
    const char *why;
  } cases[] = {{m + 1, m, "the longest shorter operand"}, {m, m, "its square"}, {m + 2, m + 1, "one limb beyond, FLINT's"}};
  at_each_width([&] {
    for (auto &c : cases) {
      mpz_class a = ones(c.an), b = c.an == c.bn ? a : ones(c.bn), r;
      prod_mul(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t(), budget);
      EXPECT_TRUE(r == product_of_ones(c.an, c.bn)) << c.why;
    }
  });
  prod_thread_done();
}
#endif

#if TALLISK_HAVE_TRANSFORM
// The transforms at fewer bits a coefficient than a limb, as products past
// the limbs' range take them, at their own interface: whole products,
// signed sums into more limbs than they need, low limbs and wrapped
// products, against GMP's.  Lengths whose coefficients end inside a limb
// and off the blocks of 256, limbs all ones (the largest coefficients).
TEST_F(Product, NarrowCoefficientsAgreeWithGmp) {
  struct room {
    double *d;
    explicit room(unsigned depth)
        : d(static_cast<double *>(std::aligned_alloc(64, (tr_doubles(depth) + (std::size_t{1} << depth)) * sizeof(double)))) {}
    ~room() { std::free(d); }
  };
  auto limbs = [](const mpz_class &x) { return mpz_limbs_read(x.get_mpz_t()); };
  auto size = [](const mpz_class &x) { return mpz_size(x.get_mpz_t()); };
  auto integer = [](const std::vector<mp_limb_t> &v) {
    mpz_class x;
    mpz_import(x.get_mpz_t(), v.size(), -1, sizeof(mp_limb_t), 0, 0, v.data());
    return x;
  };
  struct {
    mp_size_t an, bn;
    bool ones;
    const char *why;
  } cases[] = {
      {1, 1, false, "one limb each"},
      {300, 257, false, "off the blocks"},
      {1001, 640, true, "all ones"},
      {2500, 2500, false, "balanced, several blocks"},
  };
  at_each_width([&] {
    for (unsigned bits : {63u, 52u, 41u, unsigned{tr_min_bits}}) {
      for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << bits << " bits, " << c.why);
        auto make = [&](mp_size_t n) -> mpz_class {
          return c.ones ? (mpz_class(1) << (n * GMP_NUMB_BITS)) - 1 : mpz_class(abs(random_limbs(n)) | 1);
        };
        mpz_class a = make(c.an), b = make(c.bn), e = make(c.bn), f = make(c.an);
        auto an = size(a), bn = size(b), n = an + bn;
        // a b whole
        unsigned depth = tr_depth(tr_coefs(n, bits));
        std::size_t points = tr_points(tr_coefs(n, bits));
        room t(depth), u(depth);
        std::vector<mp_limb_t> out(n + 2);
        tr_product(t.d, depth, limbs(a), an, limbs(b), bn, points, bits);
        ASSERT_EQ(tr_inverse(out.data(), n, t.d, depth, points, bits), 1);
        EXPECT_EQ(integer({out.begin(), out.begin() + n}), a * b);
        // e f - a b, negative or not, into two limbs more than it needs
        tr_forward(t.d, depth, limbs(a), an, points, bits);
        tr_forward(u.d, depth, limbs(b), bn, points, bits);
        tr_mul(t.d, t.d, u.d, depth, points, 0);
        tr_forward(u.d, depth, limbs(e), size(e), points, bits);
        std::vector<double> fd(tr_doubles(depth) + 8);
        double *ft = reinterpret_cast<double *>((reinterpret_cast<std::uintptr_t>(fd.data()) + 63) & ~std::uintptr_t{63});
        tr_forward(ft, depth, limbs(f), size(f), points, bits);
        tr_mul(t.d, u.d, ft, depth, points, -1);  // t = a b - e f
        int sign = tr_inverse(out.data(), n + 2, t.d, depth, points, bits);
        mpz_class want = a * b - e * f;
        ASSERT_NE(sign, 0);
        EXPECT_EQ(sign * integer(out), want);
        // the low an limbs of a b
        tr_product(t.d, depth, limbs(a), an, limbs(b), bn, points, bits);
        tr_inverse_low(out.data(), an, t.d, depth, points, bits);
        EXPECT_EQ(integer({out.begin(), out.begin() + an}), a * b % (mpz_class(1) << (an * GMP_NUMB_BITS)));
        // a b modulo 2^(64 W) - 1 at the least depth that holds both operands
        unsigned wrapped = tr_depth(tr_coefs(an, bits));
        std::size_t all = std::size_t{1} << wrapped, w = tr_wrap_limbs(wrapped, bits);
        if (all >= points || w == 0) continue;
        room v(wrapped);
        tr_product(v.d, wrapped, limbs(a), an, limbs(b), bn, all, bits);
        std::vector<mp_limb_t> wrap(w);
        ASSERT_EQ(tr_inverse_wrap(wrap.data(), v.d, wrapped, bits), 1);
        EXPECT_EQ(integer(wrap), a * b % ((mpz_class(1) << (w * GMP_NUMB_BITS)) - 1));
      }
    }
  });
}
#endif

void Product::split_above_the_cap() {
  budget.max_limbs = 3 * prod_flint_limbs;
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

#if TALLISK_HAVE_TRANSFORM
// The combine's products on kept transforms against GMP's: the results'
// signs (Q's two products of one sign, of opposite signs, cancelling to a
// short or negative sum), P and G far shorter than Q, lengths off the
// transform's blocks, the smallest operands it takes, limbs all ones
// (the largest coefficients), with and without G's product.
TEST_F(Product, CombineAgreesWithGmp) {
  const mp_size_t m = prod_combine_limbs;
  struct {
    mp_size_t pl, pr, ql, qr, gl, gr;
    int q_sign, qr_sign;  // 0: random
    bool ones, need_g;
    const char *why;
  } cases[] = {
      {m, m, m, m, m, m, 1, 1, false, true, "the shortest operands"},
      {3000, 2900, 3100, 3050, 2950, 3001, 1, -1, false, true, "Q's products of opposite signs"},
      {3000, 2900, 3100, 3050, 2950, 3001, -1, 1, false, false, "opposite signs, no G"},
      {3000, 2900, 3100, 3050, 2950, 3001, -1, -1, false, true, "both negative"},
      {m, m + 1, 9000, 8999, m + 3, m, 0, 0, false, true, "P and G far shorter than Q"},
      {5000, 5000, 5000, 5000, 5000, 5000, 1, 1, true, true, "all ones"},
      {5000, 5000, 5000, 5000, 5000, 5000, 1, -1, true, true, "all ones, opposite signs"},
      {40001, 39999, 41000, 40500, 40000, 39000, 0, 0, false, true, "large"},
  };
  auto make = [&](mp_size_t n, bool ones, int sign) {
    mpz_class x = ones ? (mpz_class(1) << (n * GMP_NUMB_BITS)) - 1 : random_limbs(n);
    if (sign != 0 && sgn(x) != sign) x = -x;
    return x;
  };
  at_each_width([&] {
    for (auto &c : cases) {
      mpz_class pl = make(c.pl, c.ones, 1), pr = make(c.pr, c.ones, 1), ql = make(c.ql, c.ones, c.q_sign),
                qr = make(c.qr, c.ones, c.qr_sign), gl = make(c.gl, c.ones, 1), gr = make(c.gr, c.ones, 1);
      mpz_class want_p = pl * pr, want_q = ql * pr + gl * qr, want_g = c.need_g ? gl * gr : gl;
      mpz_class p = pl, q = ql, g = gl;
      ASSERT_TRUE(prod_combine(p.get_mpz_t(), pr.get_mpz_t(), q.get_mpz_t(), qr.get_mpz_t(), g.get_mpz_t(),
                               c.need_g ? gr.get_mpz_t() : nullptr, budget))
          << c.why;
      EXPECT_EQ(p, want_p) << c.why;
      EXPECT_EQ(q, want_q) << c.why;
      EXPECT_EQ(g, want_g) << c.why;
    }
    // Q's products cancel: Q is the small (here negative) difference.
    mpz_class a = random_limbs(3000), b = abs(random_limbs(2000)), x = 3, y = abs(random_limbs(1000));
    mpz_class pl = abs(random_limbs(1000)), q = a * x, g = a, qr = -(b * x + 7 + y);
    mpz_class p = pl, want_q = a * x * b + a * qr;
    ASSERT_TRUE(prod_combine(p.get_mpz_t(), b.get_mpz_t(), q.get_mpz_t(), qr.get_mpz_t(), g.get_mpz_t(), nullptr, budget));
    EXPECT_EQ(q, want_q);
    EXPECT_EQ(p, pl * b);
  });
}

// Exact division by Hensel's blocks against mpz_divexact: quotients of a
// whole number of blocks and not, a block of zeros inside the quotient, a
// negative dividend, divisors below the threshold and quotients too short
// for the blocks (GMP's own there), divisors of all ones and of lengths
// at and just past a block's.
TEST_F(Product, DivexactAgreesWithGmp) {
  const mp_size_t m = prod_divexact_limbs;
  struct {
    mp_size_t d, qx, qy;
    bool zero_block, negative, ones;
    const char *why;
  } cases[] = {
      {m, 3 * m, 2 * m, false, false, false, "the shortest divisor, whole blocks"},
      {2000, 23001, 7000, false, false, false, "a last block shorter than the rest"},
      {2000, 9000, 1500, true, true, false, "a block of zeros, a negative dividend, one quotient short"},
      {m - 1, 5 * m, 5 * m, false, false, false, "a divisor below the threshold"},
      {3000, 2000, 2500, false, false, false, "quotients shorter than two blocks"},
      {1000, 7777, 3001, false, false, true, "a divisor of ones"},
      {1024, 6144, 2049, false, false, true, "blocks as long as the divisor, which wraps onto itself"},
      {1025, 4097, 2050, false, false, false, "a divisor just past a power of two's limbs"},
  };
  at_each_width([&] {
    for (auto &c : cases) {
      // Uniform limbs: rrandomb's runs of ones make a limb's inverse right
      // from its first guess.
      mpz_class d;
      mpz_urandomb(d.get_mpz_t(), state, static_cast<mp_bitcnt_t>(c.d) * GMP_NUMB_BITS);
      mpz_setbit(d.get_mpz_t(), static_cast<mp_bitcnt_t>(c.d) * GMP_NUMB_BITS - 1);
      d = c.ones ? mpz_class((mpz_class(1) << (c.d * GMP_NUMB_BITS)) - 1) : mpz_class(d | 1);
      mpz_class qx = abs(random_limbs(c.qx)), qy = abs(random_limbs(c.qy));
      if (c.zero_block) {
        // limbs 2000 to 4100 of qx are 0: a whole block of the quotient
        mpz_class low = qx % (mpz_class(1) << (2000 * GMP_NUMB_BITS));
        qx = ((qx >> (4100 * GMP_NUMB_BITS)) << (4100 * GMP_NUMB_BITS)) + low;
      }
      if (c.negative) qx = -qx;
      mpz_class x = qx * d, y = qy * d;
      prod_divexact(x.get_mpz_t(), y.get_mpz_t(), d.get_mpz_t(), budget);
      EXPECT_EQ(x, qx) << c.why;
      EXPECT_EQ(y, qy) << c.why;
    }
  });
  // Under --verify's checking both quotients of the blocks are checked as
  // products, and the combine's results as the four products they replace.
  prod_set_checking(true);
  mpz_class d = abs(random_limbs(1000)) | 1, x = abs(random_limbs(5000)) * d, y = abs(random_limbs(3000)) * d;
  prod_divexact(x.get_mpz_t(), y.get_mpz_t(), d.get_mpz_t(), budget);
  prod_check_counts after_division = prod_checks();
  mpz_class p = x, pr = y, q = x, qr = -y, g = y, gr = x;
  ASSERT_TRUE(prod_combine(p.get_mpz_t(), pr.get_mpz_t(), q.get_mpz_t(), qr.get_mpz_t(), g.get_mpz_t(), gr.get_mpz_t(), budget));
  prod_check_counts after_combine = prod_checks();
  prod_set_checking(false);
  EXPECT_GE(after_division.checked, 2u);
  EXPECT_EQ(after_combine.checked - after_division.checked, 4u);
  EXPECT_EQ(after_combine.failed, 0u);
}

// Past the range of a limb a coefficient the combine takes its products at
// fewer bits: limbs all ones, Q's sum of two products at its largest.
TEST_F(Product, CombinePastTheLimbsRange) {
  const auto beyond = static_cast<mp_size_t>(tr_max_short()) + 1;
  ASSERT_LT(tr_bits(static_cast<std::size_t>(beyond), 2), unsigned{tr_limb_bits});
  mpz_class ones = (mpz_class(1) << (beyond * GMP_NUMB_BITS)) - 1, other = abs(random_limbs(beyond + 5));
  mpz_class p = ones, pr = ones, q = ones, qr = other, g = other, gr = ones;
  ASSERT_TRUE(prod_combine(p.get_mpz_t(), pr.get_mpz_t(), q.get_mpz_t(), qr.get_mpz_t(), g.get_mpz_t(), gr.get_mpz_t(),
                           budget));
  EXPECT_TRUE(p == ones * ones);
  EXPECT_TRUE(q == ones * ones + other * other);
  EXPECT_TRUE(g == other * ones);
  prod_thread_done();
}

// Where the combine does not go to the transforms, it changes nothing.
TEST_F(Product, CombineRefusesWhatItCannotTake) {
  const mp_size_t m = prod_combine_limbs;
  struct {
    mp_size_t limbs, pr_limbs, cap;
    const char *why;
  } cases[] = {
      {3 * m, m - 1, prod_no_limit, "an operand below prod_combine_limbs"},
      {3 * m, 3 * m, 5 * m, "results beyond the cap"},
  };
  for (auto &c : cases) {
    mpz_class big = random_limbs(c.limbs), p = big, q = big, g = big, pr = random_limbs(c.pr_limbs);
    prod_budget capped;
    capped.max_limbs = c.cap;
    EXPECT_FALSE(prod_combine(p.get_mpz_t(), pr.get_mpz_t(), q.get_mpz_t(), big.get_mpz_t(), g.get_mpz_t(),
                              big.get_mpz_t(), capped))
        << c.why;
    EXPECT_TRUE(p == big && q == big && g == big) << c.why;
  }
}

// With the engine's threads, a thread whose share of them is more than
// itself leaves its products to FLINT, which spreads them; a threaded run's
// part whose share is 1, and a thread of its own, keep the transforms.
TEST_F(Product, CombineOnlyWhereAThreadsProductsStayOnIt) {
  const mp_size_t n = 3 * prod_combine_limbs;
  mpz_class pr = random_limbs(n), qr = random_limbs(n), gr = random_limbs(n), l = random_limbs(n);
  auto combines = [&] {
    mpz_class p = l, q = l, g = l;
    bool taken = prod_combine(p.get_mpz_t(), pr.get_mpz_t(), q.get_mpz_t(), qr.get_mpz_t(), g.get_mpz_t(),
                              gr.get_mpz_t(), budget);
    if (taken) {
      EXPECT_TRUE(p == l * pr && q == l * pr + l * qr && g == l * gr);
    }
    return taken;
  };
  ASSERT_TRUE(prod_set_threads(4));
  EXPECT_FALSE(combines()) << "the calling thread spreads over four";
  {
    prod_threads_scope part(1);
    EXPECT_TRUE(combines()) << "a part whose share is its own thread";
    {
      prod_threads_scope wider(2);
      EXPECT_FALSE(combines()) << "a part of two within it";
    }
    EXPECT_TRUE(combines()) << "the share back to one when the inner part ends";
  }
  EXPECT_FALSE(combines()) << "the share back to four";
  bool on_helper = false;
  std::thread([&] {
    engine_room_guard room;  // the thread's room goes back as it ends
    on_helper = combines();
  }).join();
  EXPECT_TRUE(on_helper) << "a thread of its own starts with no share";
  prod_set_threads(1);
  EXPECT_TRUE(combines()) << "one thread";
}
#endif

#if TALLISK_HAVE_FLINT
// The peak resident memory of a child process that runs `work` (its own
// and what it shares with this one), in kilobytes: measured from outside.
long peak_kb_of(const std::function<void()> &work) {
  pid_t child = fork();
  if (child == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return usage.ru_maxrss;
}

// Under a heap ceiling that the heap already exceeds, a large product is
// split into pieces whose transforms are smaller: its process peaks lower,
// by a good part of the transform that prod_transform_bytes bounds, and
// the product is still right.  With room for the transform it is whole.
// The same on the kept transforms, whose room is smaller than that bound.
TEST_F(Product, HeapLimitSplitsTheLargeProducts) {
  for (bool own : {false, true}) {
    budget.own_transforms = own;
    SCOPED_TRACE(own ? "on the kept transforms" : "on FLINT's");
    heap_limit_splits_the_large_products();
  }
}

void Product::heap_limit_splits_the_large_products() {
  if (!prod_heap_readable()) GTEST_SKIP() << "the heap in use cannot be read here";
  const mp_size_t n = 80000;  // a transform of over 8 MB: weighed
  // The room that the earlier products left with the engine, and the large
  // blocks kept from them, would count in the children's peaks, and serve
  // the whole product but not the pieces.
  prod_thread_done();
  blocks_give_back();
  mpz_class a = random_limbs(n), b = random_limbs(n), want = a * b;
  auto peak_with = [&](std::size_t limit) {
    return peak_kb_of([&] {
      mpz_class r;
      mpz_realloc2(r.get_mpz_t(), 2 * n * GMP_NUMB_BITS);
      prod_mul(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t(), {prod_no_limit, limit, budget.own_transforms});
      if (r != want) _exit(1);
    });
  };
  long whole = peak_with(0), split = peak_with(1);
  long transform_kb = static_cast<long>(prod_transform_bytes(2 * n) >> 10);
  EXPECT_LT(split, whole - transform_kb / 4) << "whole " << whole << " KB, split " << split << " KB";
  long roomy = peak_with(prod_heap_in_use() + 2 * prod_transform_bytes(2 * n));
  EXPECT_GT(roomy, whole - transform_kb / 8) << "whole " << whole << " KB, with room " << roomy << " KB";
}
#endif

// The float product keeps mpf_mul's rounding, which the float phase's error
// bounds rest on: the same limbs, exponent and sign as mpf_mul, for operands
// longer and shorter than the destination, of mixed signs, and aliased.
// The products' check prime 2^61 - 1 has its own residue, sixteen limbs at
// a time: every length of the last block, and limbs at their largest.
TEST_F(Product, ResidueModuloTheCheckPrimeIsGmps) {
  const mpz_class prime("2305843009213693951");
  for (mp_size_t n : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 61, 64, 1000, 100003}) {
    for (bool ones : {false, true}) {
      mpz_class x = ones ? (mpz_class(1) << (n * GMP_NUMB_BITS)) - 1 : random_limbs(n);
      mpz_class want = abs(x) % prime;
      EXPECT_EQ(prod_residue(x.get_mpz_t(), prime.get_ui()), want.get_ui()) << n << " limbs" << (ones ? " of ones" : "");
    }
  }
  mpz_class p = prime;
  EXPECT_EQ(prod_residue(p.get_mpz_t(), prime.get_ui()), 0u);
}

TEST_F(Product, FloatProductRoundsAsGmp) {
  const mp_size_t t = prod_flint_limbs;
  struct {
    mp_size_t rn, un, vn;
    const char *why;
  } cases[] = {
      {3 * t, 3 * t, 3 * t, "operands as long as the result"},
      {2 * t, 5 * t, 4 * t, "operands cut to the result's limbs"},
      {8 * t, 2 * t, 3 * t, "short operands, a long result"},
      {3 * t, t - 1, 3 * t, "one operand below the threshold"},
      {t / 2, 3 * t, 3 * t, "a result below the threshold"},
  };
  for (auto &c : cases) {
    mp_bitcnt_t bits = static_cast<mp_bitcnt_t>(c.rn) * GMP_NUMB_BITS;
    mpf_class u(0, static_cast<mp_bitcnt_t>(c.un) * GMP_NUMB_BITS),
        v(0, static_cast<mp_bitcnt_t>(c.vn) * GMP_NUMB_BITS);
    random_float(u, c.un);
    random_float(v, c.vn);
    mpf_class want(0, bits), r(0, bits);
    mpf_mul(want.get_mpf_t(), u.get_mpf_t(), v.get_mpf_t());
    prod_mpf_mul(r.get_mpf_t(), u.get_mpf_t(), v.get_mpf_t());
    EXPECT_TRUE(same(r, want)) << c.why;
    // Sealed, the same; and a bit of the result flipped breaks the seal.
    prod_seal seal;
    prod_mpf_mul(r.get_mpf_t(), u.get_mpf_t(), v.get_mpf_t(), {}, seal);
    EXPECT_TRUE(same(r, want)) << c.why << ": sealed";
    EXPECT_TRUE(prod_seal_holds(r.get_mpf_t(), seal)) << c.why;
    if (mpf_sgn(r.get_mpf_t()) != 0) {
      r.get_mpf_t()->_mp_d[0] ^= mp_limb_t{1} << 40;
      EXPECT_FALSE(prod_seal_holds(r.get_mpf_t(), seal)) << c.why;
    }
    mpf_mul(want.get_mpf_t(), u.get_mpf_t(), u.get_mpf_t());
    prod_mpf_mul(r.get_mpf_t(), u.get_mpf_t(), u.get_mpf_t());
    EXPECT_TRUE(same(r, want)) << c.why << ": u = v";
    // r = u and r = v, at r's precision.
    mpf_class x(u, bits), y(v, bits), wx(0, bits);
    mpf_mul(wx.get_mpf_t(), x.get_mpf_t(), y.get_mpf_t());
    prod_mpf_mul(x.get_mpf_t(), x.get_mpf_t(), y.get_mpf_t());
    EXPECT_TRUE(same(x, wx)) << c.why << ": r = u";
    x = u;
    prod_mpf_mul(y.get_mpf_t(), x.get_mpf_t(), y.get_mpf_t());
    EXPECT_TRUE(same(y, wx)) << c.why << ": r = v";
  }
  mpf_class zero(0, 4 * t * GMP_NUMB_BITS), big(0, 4 * t * GMP_NUMB_BITS), r(1, 4 * t * GMP_NUMB_BITS);
  random_float(big, 4 * t);
  prod_mpf_mul(r.get_mpf_t(), zero.get_mpf_t(), big.get_mpf_t());
  EXPECT_EQ(r, 0);
}

#if TALLISK_HAVE_TRANSFORM
// An integer product known to lie near an integer, from its residue modulo
// 2^(64 N) - 1: near it from above and from below, given as limbs moved up
// and limbs cut down; refused where the claim does not hold, and where the
// wrapped product would take as many points as the whole.
TEST_F(Product, NearProductFollowsFromItsWrappedResidue) {
  budget.own_transforms = true;
  const mp_size_t n = 3000;
  mpz_class a = abs(random_limbs(n)), b = abs(random_limbs(n / 2)) + 1, want = a * b, small = abs(random_limbs(40));
  auto limbs = [](mp_size_t k) { return static_cast<mp_bitcnt_t>(k) * GMP_NUMB_BITS; };
  struct {
    mpz_class x;
    mp_exp_t j;
    mp_size_t m;
    bool taken;
    const char *why;
  } cases[] = {
      {want + small, 0, 41, true, "from above"},
      {want - small, 0, 41, true, "from below"},
      {want, 0, 1, true, "exactly"},
      {want >> limbs(100), 100, 101, true, "limbs moved up"},
      {(want << limbs(50)) + small, -50, 1, true, "limbs cut down"},
      {want + (small << limbs(4200)), 0, 41, false, "a claim that does not hold"},
      {want + small, 0, 2 * n, false, "as many points as the whole"},
  };
  for (auto &c : cases) {
    mpz_class r;
    bool taken = prod_near(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t(), c.x.get_mpz_t(), c.j, c.m, budget);
    EXPECT_EQ(taken, c.taken) << c.why;
    if (taken) {
      EXPECT_TRUE(r == want) << c.why;
    }
  }
  prod_thread_done();
}

// A float product known to be near a value, taken modulo 2^(64 N) - 1 on
// the kept transforms: the same limbs as mpf_mul's, near 1 (x times its
// reciprocal at half the precision, a little above 1 or below) and near a
// numerator (x times the quotient at half the precision), given with fewer
// limbs than the product and with more; and with a claim that does not
// hold, still mpf_mul's.
TEST_F(Product, FloatProductNearAValueIsGmps) {
  budget.own_transforms = true;
  const mp_size_t n = 3 * prod_flint_limbs;
  const mp_bitcnt_t bits = static_cast<mp_bitcnt_t>(n) * GMP_NUMB_BITS, half = bits / 2;
  mpf_class one(1, 64);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    mpf_class x(0, bits), y(0, bits), y_long(0, 2 * bits), t(0, half), q(0, half);
    random_float(x, n);
    random_float(y, n);
    random_float(y_long, 2 * n);
    if (round % 2) x = -x;
    mpf_ui_div(t.get_mpf_t(), 1, x.get_mpf_t());  // within 2^(2 - half) of 1 / x
    struct {
      const mpf_class &u, &v, &near;
      mp_bitcnt_t known;
      const char *why;
    } cases[] = {
        {x, t, one, half - 4, "near 1"},
        {x, q, y, half - 5, "near the numerator"},
        {x, q, y_long, half - 5, "near a numerator longer than the product"},
        {x, y, one, 2 * bits, "a claim that does not hold"},
    };
    for (auto &c : cases) {
      mpf_mul(q.get_mpf_t(), t.get_mpf_t(), (&c.near == &y_long ? y_long : y).get_mpf_t());
      mpf_class want(0, bits), r(0, bits);
      mpf_mul(want.get_mpf_t(), c.u.get_mpf_t(), c.v.get_mpf_t());
      prod_mpf_mul_near(r.get_mpf_t(), c.u.get_mpf_t(), c.v.get_mpf_t(), c.near.get_mpf_t(), c.known, budget);
      EXPECT_TRUE(same(r, want)) << c.why;
    }
  }
  prod_thread_done();
}
#endif

}  // namespace
}  // namespace tallisk
