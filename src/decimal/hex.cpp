// The hexadecimal digits of the value and the decision of the last one.  The
// value's bits are its digits: the first 4n bits of the fraction, and what
// follows them is how far v 16^n lies from the rounding boundary.
#include <cassert>

#include "decimal/decimal.hpp"
#include "sys/faults.hpp"
#include "sys/numbers.hpp"

namespace tallisk {

out_decision out_decide_hex(const mpf_t v, std::uint64_t n, ebound bound) {
  assert(mpf_cmp_ui(v, 1) >= 0 && mpf_cmp_ui(v, 16) < 0);
  // v = whole + fraction / 2^k, as in the decimal decision.
  assert(v->_mp_exp == 1 && v->_mp_size >= 1);
  mp_size_t below = v->_mp_size - 1;
  mpz_t fraction_limbs;
  mpz_srcptr fraction = mpz_roinit_n(fraction_limbs, v->_mp_d, below);
  auto k = static_cast<mp_bitcnt_t>(below) * GMP_NUMB_BITS;
  mp_bitcnt_t bits = 4 * n;

  // v 16^n = digits + rest / 2^s.
  big_int digits, rest;
  mpz_set_ui(digits, v->_mp_d[below]);
  mp_bitcnt_t s = 0;
  if (k > bits) {
    s = k - bits;
    mpz_tdiv_q_2exp(rest, fraction, s);
    mpz_mul_2exp(digits, digits, bits);
    mpz_add(digits, digits, rest);
    mpz_tdiv_r_2exp(rest, fraction, s);
  } else {
    mpz_mul_2exp(digits, digits, k);
    mpz_add(digits, digits, fraction);
    mpz_mul_2exp(digits, digits, bits - k);
  }

  out_decision d;
  bool up = false;
  if (s == 0) {
    // v 16^n is an integer: half a unit from either boundary.
    d.distance = ebound::pow2(-1);
  } else {
    big_int gap;
    mpz_setbit(gap, s - 1);
    up = mpz_cmp(rest, gap) >= 0;
    mpz_sub(gap, rest, gap);
    mpz_abs(gap, gap);
    if (mpz_sgn(gap.v) != 0) {
      long exp;
      double mant = mpz_get_d_2exp(&exp, gap);  // truncated: from below
      d.distance = ebound{mant, exp - static_cast<std::int64_t>(s)};
    }
  }
  d.decided = (bound < d.distance || fault_ignores_bound()) && bound < ebound::of(0.5);
  if (!d.decided) return d;
  if (up) mpz_add_ui(digits, digits, 1);

  // n + 1 digits, or n + 2 when the rounding carries past the whole digit.
  number_text &text = d.text;
  text.assign("0.");
  std::size_t at = text.size();
  text.resize(at + mpz_sizeinbase(digits, 16) + 1);
  mpz_get_str(text.data() + at, 16, digits);
  text.resize(at + std::char_traits<char>::length(text.data() + at));
  std::size_t whole_digits = text.size() - at - n;
  std::size_t len = text.size();
  while (len > at + 1 && text[len - 1] == '0') len--;
  text.resize(len);
  text += '@';
  text += std::to_string(whole_digits);
  return d;
}

}  // namespace tallisk
