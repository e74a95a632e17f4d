#include "output.hpp"

#include <cassert>
#include <cstring>

namespace tallisk {

namespace {

// The GMP form of the integer x with n digits after the first: x has n + 1
// digits, or n + 2 when the rounding carried into a new one.
std::string out_text(const mpz_t x, std::uint64_t n) {
  std::string digits(mpz_sizeinbase(x, 10) + 1, '\0');
  mpz_get_str(digits.data(), 10, x);
  digits.resize(std::strlen(digits.c_str()));
  std::uint64_t exponent = digits.size() - n;
  std::size_t len = digits.size();
  while (len > 1 && digits[len - 1] == '0') len--;
  digits.resize(len);
  return "0." + digits + "e" + std::to_string(exponent);
}

}  // namespace

out_decision out_decide(const mpf_t v, std::uint64_t n, ebound bound) {
  assert(mpf_cmp_ui(v, 1) >= 0 && mpf_cmp_ui(v, 10) < 0);
  // v 2^k is an integer once k covers every limb below the point: a float
  // holds at most its precision plus two limbs' worth of bits.
  mp_bitcnt_t k = mpf_get_prec(v) + 64;
  mpf_t scaled;
  mpf_init2(scaled, mpf_get_prec(v));
  mpf_mul_2exp(scaled, v, k);
  while (!mpf_integer_p(scaled)) {
    mpf_mul_2exp(scaled, scaled, 64);
    k += 64;
  }
  mpz_t x, rest;
  mpz_init(x);
  mpz_init(rest);
  mpz_set_f(x, scaled);
  mpf_clear(scaled);

  // v 10^n = x 5^n / 2^s.
  mpz_ui_pow_ui(rest, 5, n);
  mpz_mul(x, x, rest);
  mp_bitcnt_t s = 0;
  if (k >= n) {
    s = k - n;
  } else {
    mpz_mul_2exp(x, x, n - k);
  }

  out_decision d;
  if (s == 0) {
    // v 10^n is an integer: half a unit from either boundary.
    d.distance = ebound::of(0.5);
  } else {
    // x = i 2^s + f: v 10^n lies f / 2^s - 1/2 above the boundary i + 1/2.
    mpz_tdiv_r_2exp(rest, x, s);
    mpz_tdiv_q_2exp(x, x, s);
    bool up = mpz_tstbit(rest, s - 1);
    if (up) {
      mpz_clrbit(rest, s - 1);
    } else {
      mpz_t half;
      mpz_init(half);
      mpz_setbit(half, s - 1);
      mpz_sub(rest, half, rest);
      mpz_clear(half);
    }
    if (mpz_sgn(rest) != 0) {
      // Truncated, so a little below the distance: on the safe side.
      long exp;
      double m = mpz_get_d_2exp(&exp, rest);
      d.distance = ebound{m, exp - static_cast<std::int64_t>(s)};
    }
    if (up) mpz_add_ui(x, x, 1);
  }
  // The other boundary, i - 1/2, is at least half a unit away.
  d.decided = bound < d.distance && bound < ebound::of(0.5);
  if (d.decided) d.text = out_text(x, n);
  mpz_clear(x);
  mpz_clear(rest);
  return d;
}

}  // namespace tallisk
