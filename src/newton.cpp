#include "newton.hpp"

#include <cmath>

namespace tallisk {

mpf_t t1;
mpf_t t2;

my_chain my_make_chain(mp_bitcnt_t p) {
  mp_bitcnt_t n = p;
  std::uint64_t parity = 0;
  do {
    parity = 2 * parity + (n % 2);
    n = (n + n % 2) / 2;
  } while (n > my_seed_bits);
  return {n, parity};
}

void my_div(mpf_t r, mpf_t y, mpf_t x) {
  mp_bitcnt_t p = mpf_get_prec(r);

  mpf_set_prec_raw(t1, my_seed_bits);
  mpf_ui_div(t1, 1, x);

  // t1 <- t1 + t1 (1 - x t1): the correction is small, so half the
  // precision carries it.
  my_walk(p, [x](mp_bitcnt_t cur) {
    mpf_set_prec_raw(t2, cur);
    mpf_mul(t2, x, t1);
    mpf_ui_sub(t2, 1, t2);
    mpf_set_prec_raw(t2, cur / 2);
    mpf_mul(t2, t2, t1);
    mpf_set_prec_raw(t1, cur);
    mpf_add(t1, t1, t2);
  });

  // q = q0 + t1 (y - x q0) with q0 = t1 y at half precision.  x is last
  // read before r is written, so r may be x.
  mpf_set_prec_raw(t2, p / 2);
  mpf_mul(t2, t1, y);
  mpf_mul(r, x, t2);
  mpf_sub(r, y, r);
  mpf_mul(t1, t1, r);
  mpf_add(r, t1, t2);
}

void my_sqrt_ui(mpf_t r, unsigned long x) {
  mp_bitcnt_t p = mpf_get_prec(r);

  mpf_set_prec_raw(t1, my_seed_bits);
  mpf_set_d(t1, 1.0 / std::sqrt(static_cast<double>(x)));

  // t1 <- t1 + t1 (1 - x t1^2) / 2
  my_walk(p, [x](mp_bitcnt_t cur) {
    mpf_set_prec_raw(t2, cur);
    mpf_mul(t2, t1, t1);
    mpf_mul_ui(t2, t2, x);
    mpf_ui_sub(t2, 1, t2);
    mpf_set_prec_raw(t2, cur / 2);
    mpf_div_2exp(t2, t2, 1);
    mpf_mul(t2, t2, t1);
    mpf_set_prec_raw(t1, cur);
    mpf_add(t1, t1, t2);
  });

  // z = z0 + t1 (x - z0^2) / 2 with z0 = x t1 at half precision.
  mpf_set_prec_raw(t2, p / 2);
  mpf_mul_ui(t2, t1, x);
  mpf_mul(r, t2, t2);
  mpf_ui_sub(r, x, r);
  mpf_mul(t1, t1, r);
  mpf_div_2exp(t1, t1, 1);
  mpf_add(r, t1, t2);
}

}  // namespace tallisk
