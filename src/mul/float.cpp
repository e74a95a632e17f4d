// Float products, rounded as GMP's mpf_mul rounds, through the engine; and
// products known to be near a value (prod_near), taken modulo 2^(64 N) - 1
// for N below the whole product's points, the limbs that wrap around
// following from the value.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "mul/internal.hpp"
#include "sys/numbers.hpp"

#if TALLISK_HAVE_TRANSFORM
#include "mul/transform.h"
#endif

namespace tallisk {

using namespace mul_internal;

bool prod_near(mpz_ptr product, mpz_srcptr a, mpz_srcptr b, mpz_srcptr x, mp_exp_t j, mp_size_t m,
               const prod_budget &budget) {
#if TALLISK_HAVE_TRANSFORM
  auto an = static_cast<mp_size_t>(mpz_size(a)), bn = static_cast<mp_size_t>(mpz_size(b));
  auto xn = static_cast<mp_size_t>(mpz_size(x));
  if (m < 1 || xn + j < 1 || !own_thread(budget)) return false;
  // A limb a coefficient within the transforms' range, fewer bits past it.
  unsigned bits = tr_bits(static_cast<std::size_t>(std::min(an, bn)), 1);
  if (bits == 0) return false;
  auto coefs = [bits](mp_size_t n) { return tr_coefs(static_cast<std::size_t>(n), bits); };
  // N limbs, at least m + 2, and the operands within the points.
  unsigned depth = tr_depth(std::max({coefs(m + 2), coefs(an), coefs(bn)}));
  std::size_t all = std::size_t{1} << depth;
  auto wrap = static_cast<mp_size_t>(tr_wrap_limbs(depth, bits));
  if (all >= tr_points(coefs(an + bn)) || wrap > budget.max_limbs) return false;
  // Room for a's transform and b's, a prime at a time, even for a square:
  // the residue a b modulo 2^(64 N) - 1 goes to b's slice, read no more by
  // then.  It is made as the whole product's would be where that fits: the
  // phase's later and larger products then find it made.
  double *t = own_room(own_room_bytes(depth, false), own_room_bytes(tr_depth(coefs(an + bn)), false), budget);
  if (!t) return false;
  mp_srcptr ap = mpz_limbs_read(a), bp = mpz_limbs_read(b);
  tr_product(t, depth, ap, static_cast<std::size_t>(an), bp, static_cast<std::size_t>(bn), all, bits);
  auto *w = reinterpret_cast<mp_limb_t *>(t + tr_doubles(depth));
  if (!tr_inverse_wrap(w, t, depth, bits)) return false;
  // approx, and d = w - approx modulo 2^(64 N) - 1: approx's pieces of N
  // limbs taken off in turn, what is borrowed past the top taken off at
  // the bottom (2^(64 N) is 1 there).
  if (j >= 0) {
    mpz_mul_2exp(product, x, static_cast<mp_bitcnt_t>(j) * GMP_NUMB_BITS);
  } else {
    mpz_t view;
    mpz_set(product, mpz_roinit_n(view, mpz_limbs_read(x) - j, xn + j));
  }
  mp_srcptr pp = mpz_limbs_read(product);
  auto pn = static_cast<mp_size_t>(mpz_size(product));
  for (mp_size_t at = 0; at < pn; at += wrap) {
    mp_limb_t borrow = mpn_sub(w, w, wrap, pp + at, std::min(wrap, pn - at));
    while (borrow) borrow = mpn_sub_1(w, w, wrap, borrow);
  }
  // d in [0, 2^(64 N) - 1], where all ones stands for 0 as well; from half
  // of it on, d stands for minus its complement.
  bool below = w[wrap - 1] >> (GMP_NUMB_BITS - 1);
  if (below) mpn_com(w, w, wrap);
  if (w[wrap - 1] != 0) return false;  // beyond the bound: the product is taken whole instead
  mp_size_t dn = wrap - 1;
  dn = limbs_in_use(w, dn);
  mpz_t d;
  mpz_roinit_n(d, w, dn);
  if (below) mpz_sub(product, product, d);
  else mpz_add(product, product, d);
  // The product must agree with its operands modulo 2^61 - 1, as --verify
  // checks products: a claim that did not hold leaves no wrong product.
  return prod_residue(product, check_prime) ==
         mulmod_check(prod_residue(a, check_prime), prod_residue(b, check_prime));
#else
  (void)product, (void)a, (void)b, (void)x, (void)j, (void)m, (void)budget;
  return false;
#endif
}

namespace {

// The limbs of u that a product into r takes: its top ones, at most r's
// precision in limbs.
mp_size_t cut_limbs(mpf_srcptr r, mpf_srcptr u) { return std::min<mp_size_t>(std::abs(u->_mp_size), r->_mp_prec); }

// What a float product is known to be near: within 2^-bits of near, in
// proportion.
struct near_value {
  mpf_srcptr near;
  mp_bitcnt_t bits;
};

// r = u v through prod_mul, as mpf_mul rounds; sealed into `seal` when
// given; by way of prod_near where the product is known to be near a value.
void prod_mpf_mul_whole(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget, prod_seal *seal,
                        const near_value *known = nullptr) {
  // GMP gives a float _mp_prec limbs of precision and one more of room.
  mp_size_t un = cut_limbs(r, u), vn = cut_limbs(r, v);
  // The top un and vn limbs, as integers that share the floats' limbs.
  mpz_t a, b, top;
  mpz_roinit_n(a, u->_mp_d + std::abs(u->_mp_size) - un, un);
  mpz_roinit_n(b, v->_mp_d + std::abs(v->_mp_size) - vn, vn);
  big_int product;
  product_check check(a, b, seal != nullptr);
  bool near = false;
  if (known && un > 0 && vn > 0) {
    // The integer product a b is within 2^-bits of near's limbs moved to
    // its place, j limbs up (down where j < 0, cut there), so within
    // 2^(64 (un + vn) + 1 - bits) + 1 of that integer: below 2^(64 m).
    mpf_srcptr x = known->near;
    mp_size_t xn = std::abs(x->_mp_size);
    mp_exp_t j = (x->_mp_exp - xn) - (u->_mp_exp - un) - (v->_mp_exp - vn);
    mp_size_t m = un + vn + 1 - static_cast<mp_size_t>(known->bits / GMP_NUMB_BITS);
    mpz_t view;
    near = xn > 0 && prod_near(product, a, b, mpz_roinit_n(view, x->_mp_d, xn), j, m, budget);
  }
  if (!near) prod_mul_unchecked(product, a, b, budget);
  bool right = check.done(product);
  // The product has un + vn limbs, or one fewer when its top one is zero.
  mp_size_t n = static_cast<mp_size_t>(mpz_size(product));
  mp_size_t keep = std::min<mp_size_t>(n, r->_mp_prec + 1);
  mp_srcptr kept = mpz_limbs_read(product) + (n - keep);
  if (seal) *seal = {right, prod_residue(mpz_roinit_n(top, kept, keep), check_prime)};
  mpn_copyi(r->_mp_d, kept, keep);
  r->_mp_size = static_cast<int>((u->_mp_size < 0) != (v->_mp_size < 0) ? -keep : keep);
  r->_mp_exp = keep == 0 ? 0 : u->_mp_exp + v->_mp_exp - (un + vn - n);
}

}  // namespace

void prod_mpf_mul(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget) {
  mp_size_t un = cut_limbs(r, u), vn = cut_limbs(r, v);
  // The large ones go through prod_mul: to FLINT, and to the check.  On
  // GMP alone, unchecked, mpf_mul multiplies the same limbs.
  bool whole = TALLISK_HAVE_FLINT || checking.load(std::memory_order_relaxed);
  if (whole && std::min(un, vn) >= prod_flint_limbs) return prod_mpf_mul_whole(r, u, v, budget, nullptr);
  mpf_mul(r, u, v);
}

void prod_mpf_mul(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget, prod_seal &seal) {
  prod_mpf_mul_whole(r, u, v, budget, &seal);
}

void prod_mpf_mul_near(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, mpf_srcptr near, mp_bitcnt_t bits, prod_budget budget) {
  mp_size_t un = cut_limbs(r, u), vn = cut_limbs(r, v);
  near_value known{near, bits};
  if (TALLISK_HAVE_FLINT && std::min(un, vn) >= prod_flint_limbs) return prod_mpf_mul_whole(r, u, v, budget, nullptr, &known);
  prod_mpf_mul(r, u, v, budget);
}

bool prod_seal_holds(mpf_srcptr r, const prod_seal &seal) {
  mpz_t limbs;
  return seal.product_right && prod_residue(mpz_roinit_n(limbs, r->_mp_d, std::abs(r->_mp_size)), check_prime) == seal.residue;
}

}  // namespace tallisk
