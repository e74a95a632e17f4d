// The error bounds.
//
// Model of GMP's float arithmetic: an operation whose destination was given q
// bits returns the exact result of its operands times (1 + d), |d| <= u(q) =
// 2^(2-q), and a sum or difference is off by at most u(q) (|a| + |b|).  GMP
// truncates the operands of a product to the destination's limbs and the
// result to one limb more; a top limb that holds a single bit leaves q + 1
// bits, so each of the three truncations is below 2^-q.  The tests check the
// model against MPFR on operands with short top limbs.
//
// Division, t ~ 1/x with e = 1 - x t and |e| <= E.  A step at chain value c
// works at c1 = c + g bits (u = u(c1)) with its correction at c2 = c/2 + g
// (u2 = u(c2)):
//   t2 = fl(x t) = x t (1 + d1)
//   t2 = fl(1 - t2) = e + a,   |a| <= A = (1 + E) u + u (2 + E + (1 + E) u)
//   t2 = fl(t2 t) = (e + a) t (1 + d2)
//   t' = t + t2 + n3,          |n3| <= u (|t| + |t2|)
// so 1 - x t' = e^2 - (1 - e)(a + (e + a) d2) - x n3 and
//   E' = E^2 + (1 + E) (A + (E + A) u2 + u (1 + (E + A)(1 + u2))).
// The final step, with up = u(p), uh = u(p/2 + g) and uc = u(precision of t):
//   q0 = fl(t y) = q (1 - s),  q = y / x, |s| <= S = E + uh (1 + E)
//   r = fl(y - fl(x q0)) = y (s + k),  |k| <= K = (1 + S) up + up (1 + (1 + S)(1 + up))
//   result = fl(q0 + fl(t r)), and with r exactly y s it would be q (1 - e s):
//   |result / q - 1| <= E S + (1 + E)(K + (S + K) uc) + up ((1 + E)(S + K)(1 + uc) + 1 + S).
//
// Square root, t ~ 1/sqrt x with e = 1 - x t^2 and |e| <= E.  The exact step
// t' = t (1 + e/2) gives 1 - x t'^2 = (3/4) e^2 + e^3/4.  With the roundings
//   t2 = fl(1 - fl(fl(t t) x)) = e + a,  |a| <= A = (1 + E)(2u + u^2) + u (1 + (1 + E)(1 + u)^2)
//   t2 = fl(fl(t2 / 2) t) = (e + b) t / 2,  |b| <= B = A (1 + u2)^2 + E (2 u2 + u2^2)
//   t' = t + t2 + n,  |n / t| <= u (1 + (E + B) / 2)
// t' = t (1 + e/2 + h) with |h| <= H = B/2 + u (1 + (E + B)/2), and
//   E' = (3/4) E^2 + E^3/4 + (1 + E)(2H + E H + H^2).
// The final step: z0 = fl(x t) = sqrt(x) sqrt(w), w = (1 - e)(1 + d1)^2 = 1 - s,
// |s| <= S = E + (1 + E)(2 uh + uh^2).  r = fl(x - fl(z0 z0)) = x (s + k) with
// |k| <= K = (1 + S) up + up (1 + (1 + S)(1 + up)), then t r and its halving
// at uc, and the sum at up.  Exactly, z0 (1 + s / (2 (1 + d1))) = sqrt(x) f(s)
// - sqrt(x w) s d1 / (2 (1 + d1)) with f(s) = sqrt(1 - s)(1 + s/2), and
// |f(s) - 1| <= (3/8) s^2 / sqrt(1 - |s|) <= 0.4 s^2 for |s| <= 0.1.  So
//   |result / sqrt x - 1| <= 0.4 S^2 + (1 + S) S uh (1 + 2 uh) / 2
//       + (1 + S)(K + (S + K)(2 uc + uc^2))(1 + 2 uh) / 2
//       + up (1 + S)(1 + (S + K)(1 + uc)^2 (1 + 2 uh) / 2).
// (sqrt(1 + S) <= 1 + S and 1 / (1 - uh) <= 1 + 2 uh keep every term a sum.)
#include "float/newton.hpp"

#include "sys/numbers.hpp"

namespace tallisk {

my_scratch::my_scratch(mp_bitcnt_t b, prod_budget budget_) : bits(b), budget(budget_) {
  mpf_init2(t1, bits);
  mpf_init2(t2, bits);
}

my_scratch::~my_scratch() {
  mpf_set_prec_raw(t1, bits);
  mpf_set_prec_raw(t2, bits);
  mpf_clear(t1);
  mpf_clear(t2);
}

my_chain my_make_chain(mp_bitcnt_t p) {
  mp_bitcnt_t n = p;
  std::uint64_t parity = 0;
  do {
    parity = 2 * parity + (n % 2);
    n = (n + n % 2) / 2;
  } while (n > my_seed_bits);
  return {n, parity};
}

ebound my_op_error(mp_bitcnt_t q) { return ebound::pow2(2 - static_cast<std::int64_t>(q)); }

namespace {

const ebound one = ebound::of(1);

// E' of a division step from E (above), u and u2 the steps' unit errors.
ebound my_div_step_error(ebound e, ebound u, ebound u2) {
  ebound a = (one + e) * u + u * (ebound::of(2) + e + (one + e) * u);
  return e * e + (one + e) * (a + (e + a) * u2 + u * (one + (e + a) * (one + u2)));
}

// E of the square root's seed: t1 = fl(1 / fl(sqrt x)), so x t1^2 =
// (1 + d)^2 / (1 + d')^2 and |1 - x t1^2| <= 5 u for the u of 128 bits.
ebound my_sqrt_seed_error() { return ebound::of(5) * my_op_error(my_seed_prec); }

// E' of a square root step from E (above), u and u2 the steps' unit errors.
ebound my_sqrt_step_error(ebound e, ebound u, ebound u2) {
  ebound a = (one + e) * (ebound::of(2) * u + u * u) + u * (one + (one + e) * (one + u) * (one + u));
  ebound b = a * (one + u2) * (one + u2) + e * (ebound::of(2) * u2 + u2 * u2);
  ebound h = b * ebound::of(0.5) + u * (one + (e + b) * ebound::of(0.5));
  return ebound::of(0.75) * e * e + ebound::of(0.25) * e * e * e + (one + e) * (ebound::of(2) * h + e * h + h * h);
}

// The bits to which a product of operands cut at q bits, whose exact
// operands' product lies within `e` of its value in proportion, is known:
// the cuts add below 2 u(q) each (e is at most 1).
mp_bitcnt_t my_known_bits(ebound e, mp_bitcnt_t q) {
  double l = (e + ebound::of(5) * my_op_error(q)).log2();
  return l < -2 ? static_cast<mp_bitcnt_t>(-l) - 1 : 0;
}

}  // namespace

void my_div(my_scratch &s, mpf_t r, mpf_t y, mpf_t x) {
  mp_bitcnt_t p = mpf_get_prec(r);
  mpf_ptr t1 = s.t1, t2 = s.t2;
  prod_budget budget = s.budget;

  mpf_set_prec_raw(t1, my_seed_prec);
  mpf_ui_div(t1, 1, x);

  // t1 <- t1 + t1 (1 - x t1): the correction is small, so half the
  // precision carries it.  x t1 is within E of 1, E the bound of the
  // error analysis, which follows the steps: the product's top limbs
  // need not be computed.
  mp_limb_t one_limb = 1;
  const __mpf_struct unit = {1, 1, 1, &one_limb};  // 1: one limb, one place up
  ebound e = my_op_error(my_seed_prec);
  my_walk(p, [&](mp_bitcnt_t cur) {
    mpf_set_prec_raw(t2, cur + my_guard_bits);
    prod_mpf_mul_near(t2, x, t1, &unit, my_known_bits(e, cur + my_guard_bits), budget);
    mpf_ui_sub(t2, 1, t2);
    mpf_set_prec_raw(t2, cur / 2 + my_guard_bits);
    prod_mpf_mul(t2, t2, t1, budget);
    mpf_set_prec_raw(t1, cur + my_guard_bits);
    mpf_add(t1, t1, t2);
    e = my_div_step_error(e, my_op_error(cur + my_guard_bits), my_op_error(cur / 2 + my_guard_bits));
  });

  // q = q0 + t1 (y - x q0) with q0 = t1 y at half precision, so that x q0
  // is within E + uh (1 + E) of y.  x is last read before r is written, so
  // r may be x.
  mpf_set_prec_raw(t2, p / 2 + my_guard_bits);
  prod_mpf_mul(t2, t1, y, budget);
  ebound uh = my_op_error(p / 2 + my_guard_bits);
  prod_mpf_mul_near(r, x, t2, y, my_known_bits(e + uh * (one + e), p), budget);
  mpf_sub(r, y, r);
  prod_mpf_mul(t1, t1, r, budget);
  mpf_add(r, t1, t2);
}

void my_sqrt_ui(my_scratch &s, mpf_t r, unsigned long x) {
  mp_bitcnt_t p = mpf_get_prec(r);
  mpf_ptr t1 = s.t1, t2 = s.t2;
  prod_budget budget = s.budget;

  // A double 1/sqrt(x) can be short of 53 bits, and the first step squares
  // its error: the seed is taken at my_seed_prec bits instead.
  mpf_set_prec_raw(t1, my_seed_prec);
  mpf_sqrt_ui(t1, x);
  mpf_ui_div(t1, 1, t1);

  // t1 <- t1 + t1 (1 - x t1^2) / 2.  t1^2 is within E of 1 / x, E the
  // bound of the error analysis, which follows the steps, and 1 / x to
  // half the precision takes a division by one limb: the square's top limbs
  // need not be computed.
  mp_bitcnt_t inverse_bits = p / 2 + my_guard_bits;
  big_float inverse(inverse_bits);
  mpf_set_ui(inverse, 1);
  mpf_div_ui(inverse, inverse, x);
  ebound ui = my_op_error(inverse_bits);
  ebound e = my_sqrt_seed_error();
  my_walk(p, [&](mp_bitcnt_t cur) {
    mpf_set_prec_raw(t2, cur + my_guard_bits);
    // t1^2 / (1 / x) = (1 - e) / (1 + d) with |d| <= ui.
    prod_mpf_mul_near(t2, t1, t1, inverse, my_known_bits((e + ui) * (one + ebound::of(2) * ui), cur + my_guard_bits),
                      budget);
    mpf_mul_ui(t2, t2, x);
    mpf_ui_sub(t2, 1, t2);
    mpf_set_prec_raw(t2, cur / 2 + my_guard_bits);
    mpf_div_2exp(t2, t2, 1);
    prod_mpf_mul(t2, t2, t1, budget);
    mpf_set_prec_raw(t1, cur + my_guard_bits);
    mpf_add(t1, t1, t2);
    e = my_sqrt_step_error(e, my_op_error(cur + my_guard_bits), my_op_error(cur / 2 + my_guard_bits));
  });

  // z = z0 + t1 (x - z0^2) / 2 with z0 = x t1 at half precision, so that
  // z0^2 is within E + (1 + E)(2 uh + uh^2) of x.
  mpf_set_prec_raw(t2, p / 2 + my_guard_bits);
  mpf_mul_ui(t2, t1, x);
  mp_limb_t x_limb = x;
  const __mpf_struct x_float = {1, 1, 1, &x_limb};  // x: one limb, one place up
  ebound uh = my_op_error(p / 2 + my_guard_bits);
  prod_mpf_mul_near(r, t2, t2, &x_float, my_known_bits(e + (one + e) * (ebound::of(2) * uh + uh * uh), p), budget);
  mpf_ui_sub(r, x, r);
  prod_mpf_mul(t1, t1, r, budget);
  mpf_div_2exp(t1, t1, 1);
  mpf_add(r, t1, t2);
}

namespace {

// The bound E on the reciprocal's error after the chain of p, from the seed's
// E, and the precision t1 then has.
template <typename Step>
ebound my_chain_error(mp_bitcnt_t p, ebound seed, mp_bitcnt_t &t1_bits, Step step) {
  ebound e = seed;
  t1_bits = my_seed_prec;
  my_walk(p, [&](mp_bitcnt_t cur) {
    e = step(e, my_op_error(cur + my_guard_bits), my_op_error(cur / 2 + my_guard_bits));
    t1_bits = cur + my_guard_bits;
  });
  return e;
}

}  // namespace

ebound my_div_error(mp_bitcnt_t p) {
  // The seed: t1 = fl(1/x) = (1 + d) / x.
  mp_bitcnt_t t1_bits;
  ebound e = my_chain_error(p, my_op_error(my_seed_prec), t1_bits, my_div_step_error);
  ebound up = my_op_error(p), uh = my_op_error(p / 2 + my_guard_bits), uc = my_op_error(t1_bits);
  ebound s = e + uh * (one + e);
  ebound k = (one + s) * up + up * (one + (one + s) * (one + up));
  return e * s + (one + e) * (k + (s + k) * uc) + up * ((one + e) * (s + k) * (one + uc) + one + s);
}

ebound my_sqrt_error(mp_bitcnt_t p) {
  mp_bitcnt_t t1_bits;
  ebound e = my_chain_error(p, my_sqrt_seed_error(), t1_bits, my_sqrt_step_error);
  ebound up = my_op_error(p), uh = my_op_error(p / 2 + my_guard_bits), uc = my_op_error(t1_bits);
  ebound half = ebound::of(0.5), two = ebound::of(2);
  ebound s = e + (one + e) * (two * uh + uh * uh);
  ebound k = (one + s) * up + up * (one + (one + s) * (one + up));
  ebound widen = one + two * uh;
  return ebound::of(0.4) * s * s + (one + s) * s * uh * widen * half +
         (one + s) * (k + (s + k) * (two * uc + uc * uc)) * widen * half +
         up * (one + s) * (one + (s + k) * (one + uc) * (one + uc) * widen * half);
}

}  // namespace tallisk
