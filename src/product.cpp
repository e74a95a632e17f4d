// FLINT's small-prime FFT needs room for its transforms, several times the
// product's size; GMP's needs less.  So that the largest products do not
// raise the run's peak, a product whose result exceeds prod_max_limbs is
// split: the longer operand in halves when the other is at most half as
// long, else both in halves by Karatsuba's three products.  The pieces go to
// FLINT; the split costs at most a few of the largest products' time.
#include "product.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#include <flint/mpn_extras.h>
#endif

namespace tallisk {

#if TALLISK_HAVE_FLINT
namespace {

// |a| |b| with an >= bn >= prod_flint_limbs, into r.
void prod_flint(mpz_ptr r, mpz_srcptr a, mp_size_t an, mpz_srcptr b, mp_size_t bn) {
  mpz_t product;
  mpz_init(product);
  mp_size_t n = an + bn;
  mp_ptr p = mpz_limbs_write(product, n);
  mp_srcptr ap = mpz_limbs_read(a), bp = mpz_limbs_read(b);
  // flint_mpn_mul's inline dispatch indexes a table of small-size products
  // that bn >= prod_flint_limbs never reaches; gcc cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  if (ap == bp && an == bn)
    flint_mpn_sqr(p, ap, an);  // a square's transform is taken once
  else
    flint_mpn_mul(p, ap, an, bp, bn);
#pragma GCC diagnostic pop
  while (n > 0 && p[n - 1] == 0) n--;
  mpz_limbs_finish(product, n);
  mpz_swap(r, product);
  mpz_clear(product);
}

// |a| |b| for an >= bn, split until each piece fits max_limbs.
void prod_abs(mpz_ptr r, mpz_srcptr a, mp_size_t an, mpz_srcptr b, mp_size_t bn, mp_size_t max_limbs) {
  if (bn < prod_flint_limbs) {
    mpz_mul(r, a, b);
    mpz_abs(r, r);
    return;
  }
  if (an + bn <= max_limbs) return prod_flint(r, a, an, b, bn);
  mp_size_t k = (an + 1) / 2;
  mp_bitcnt_t shift = static_cast<mp_bitcnt_t>(k) * GMP_NUMB_BITS;
  mpz_t a0, a1, t;
  mpz_inits(a0, a1, t, nullptr);
  mpz_abs(a0, a);
  mpz_tdiv_q_2exp(a1, a0, shift);
  mpz_tdiv_r_2exp(a0, a0, shift);
  auto mul = [max_limbs](mpz_ptr out, mpz_srcptr x, mpz_srcptr y) {
    mp_size_t xn = static_cast<mp_size_t>(mpz_size(x)), yn = static_cast<mp_size_t>(mpz_size(y));
    if (xn < yn) return prod_abs(out, y, yn, x, xn, max_limbs);
    prod_abs(out, x, xn, y, yn, max_limbs);
  };
  if (bn <= k) {
    // r = a0 b + a1 b 2^shift
    mpz_t bb;
    mpz_init(bb);
    mpz_abs(bb, b);
    mul(t, a1, bb);
    mul(a0, a0, bb);
    mpz_mul_2exp(t, t, shift);
    mpz_add(r, t, a0);
    mpz_clear(bb);
  } else {
    // r = z2 2^2shift + (z1 - z0 - z2) 2^shift + z0 with z0 = a0 b0, z2 = a1 b1,
    // z1 = (a0 + a1)(b0 + b1).
    mpz_t b0, b1, z0;
    mpz_inits(b0, b1, z0, nullptr);
    mpz_abs(b0, b);
    mpz_tdiv_q_2exp(b1, b0, shift);
    mpz_tdiv_r_2exp(b0, b0, shift);
    mul(z0, a0, b0);
    mpz_add(a0, a0, a1);
    mpz_add(b0, b0, b1);
    mul(t, a1, b1);  // z2
    mul(a0, a0, b0);  // z1
    mpz_clears(a1, b0, b1, nullptr);
    mpz_init(a1);
    mpz_sub(a0, a0, z0);
    mpz_sub(a0, a0, t);
    mpz_mul_2exp(t, t, shift);
    mpz_add(t, t, a0);
    mpz_mul_2exp(t, t, shift);
    mpz_add(r, t, z0);
    mpz_clear(z0);
  }
  mpz_clears(a0, a1, t, nullptr);
}

}  // namespace
#endif

void prod_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, mp_size_t max_limbs) {
#if TALLISK_HAVE_FLINT
  mp_size_t an = static_cast<mp_size_t>(mpz_size(a)), bn = static_cast<mp_size_t>(mpz_size(b));
  if (an < bn) {
    std::swap(a, b);
    std::swap(an, bn);
  }
  if (bn >= prod_flint_limbs) {
    int sign = mpz_sgn(a) * mpz_sgn(b);
    prod_abs(r, a, an, b, bn, max_limbs);
    if (sign < 0) mpz_neg(r, r);
    return;
  }
#else
  (void)max_limbs;
#endif
  mpz_mul(r, a, b);
}

void prod_mpf_mul(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, mp_size_t max_limbs) {
#if TALLISK_HAVE_FLINT
  // GMP gives a float _mp_prec limbs of precision and one more of room.
  mp_size_t prec = r->_mp_prec;
  mp_size_t un = std::min<mp_size_t>(std::abs(u->_mp_size), prec);
  mp_size_t vn = std::min<mp_size_t>(std::abs(v->_mp_size), prec);
  if (std::min(un, vn) >= prod_flint_limbs) {
    // The top un and vn limbs, as integers that share the floats' limbs.
    mpz_t a, b, product;
    mpz_roinit_n(a, u->_mp_d + std::abs(u->_mp_size) - un, un);
    mpz_roinit_n(b, v->_mp_d + std::abs(v->_mp_size) - vn, vn);
    mpz_init(product);
    prod_mul(product, a, b, max_limbs);
    // The product has un + vn limbs, or one fewer when its top one is zero.
    mp_size_t n = static_cast<mp_size_t>(mpz_size(product));
    mp_exp_t exp = u->_mp_exp + v->_mp_exp - (un + vn - n);
    mp_size_t keep = std::min(n, prec + 1);
    mpn_copyi(r->_mp_d, mpz_limbs_read(product) + (n - keep), keep);
    r->_mp_size = (u->_mp_size < 0) != (v->_mp_size < 0) ? -keep : keep;
    r->_mp_exp = exp;
    mpz_clear(product);
    return;
  }
#else
  (void)max_limbs;
#endif
  mpf_mul(r, u, v);
}

void prod_set_threads(int n) {
#if TALLISK_HAVE_FLINT
  flint_set_num_threads(n);
#else
  (void)n;
#endif
}

void prod_thread_done() {
#if TALLISK_HAVE_FLINT
  flint_cleanup();
#endif
}

const char *prod_engine() {
#if TALLISK_HAVE_FLINT
  return "FLINT " FLINT_VERSION " (fft_small)";
#else
  return "GMP";
#endif
}

}  // namespace tallisk
