// The checks by residues: the series' P and Q against its terms modulo two
// 61-bit primes, the float phase's inputs, and the printed digits against
// the value scaled to an integer, modulo three primes.
#include "verify/verify.hpp"

#include <bit>
#include <cstring>

#include "arith/residue.hpp"
#include "decimal/decimal.hpp"
#include "mul/product.hpp"

namespace tallisk {

namespace {

using u64 = std::uint64_t;

// Three primes below 2^61: 2^61 - 1, and the first primes above 2^61 -
// 1000003 and 2^61 - 2000006; the series' check takes the first two.
constexpr u64 residue_primes[] = {series_primes[0], series_primes[1], 2305843009211693951u};

// x = 5^n by squarings through the product layer.
void power_of_five(mpz_ptr x, std::uint64_t n, const prod_budget &budget) {
  mpz_set_ui(x, 1);
  for (int bit = static_cast<int>(std::bit_width(n)) - 1; bit >= 0; bit--) {
    prod_mul(x, x, x, budget);
    if ((n >> bit) & 1) mpz_mul_ui(x, x, 5);
  }
}

// Eight decimal digits in text order as their value, all at once in a word
// (bytes loaded little-endian: the first digit is the lowest byte), or
// `bad` where a byte is not a digit.
constexpr u64 bad = ~u64{0};
u64 eight_digits(const char *text) {
  u64 v;
  std::memcpy(&v, text, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  // A byte below '0' borrows and sets its top bit; one above '9' sets it
  // once 0x46 is added (a byte with its top bit set sets it either way).
  if ((((v + 0x4646464646464646u) | (v - 0x3030303030303030u)) & 0x8080808080808080u) != 0) return bad;
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8);  // pairs of digits, in every second byte
  constexpr u64 pairs = 0x000000ff000000ffu;
  return ((v & pairs) * (100 + (u64{1000000} << 32)) + ((v >> 16) & pairs) * (1 + (u64{10000} << 32))) >> 32;
}

}  // namespace

scaled_residues verify_scale(const mpf_t v, std::uint64_t digits, const prod_budget &budget, bool hex) {
  // round(v 10^digits) = round(m 5^digits 2^digits / 2^k), half away from
  // zero; round(v 16^digits) = round(m 2^(4 digits) / 2^k), no product.
  big_int m, five;
  mp_bitcnt_t k = float_to_integer(m, v);
  mp_bitcnt_t point = hex ? 4 * digits : digits;
  if (!hex) {
    power_of_five(five, digits, budget);
    prod_mul(m, m, five, budget);
  }
  scaled_residues out;
  if (k > point) {
    // What follows the last digit, frac in [0, 1) as low / 2^shift, and its
    // distance from 1/2, truncated: from below.
    mp_bitcnt_t shift = k - point;
    bool up = mpz_tstbit(m, shift - 1);
    mpz_tdiv_r_2exp(five, m, shift);
    {
      big_int half;
      mpz_setbit(half, shift - 1);
      mpz_sub(five, five, half);
    }
    mpz_abs(five, five);
    long exp = 0;
    double mant = mpz_get_d_2exp(&exp, five);
    out.distance = mpz_sgn(five.v) == 0 ? ebound{} : ebound{mant, exp - static_cast<std::int64_t>(shift)};
    mpz_tdiv_q_2exp(m, m, shift);
    if (up) mpz_add_ui(m, m, 1);
  } else {
    // v 10^digits is an integer: half a unit from either boundary.
    mpz_mul_2exp(m, m, point - k);
    out.distance = ebound::pow2(-1);
  }
  for (int i = 0; i < 3; i++) out.r[i] = prod_residue(m, residue_primes[i]);
  return out;
}

check_result verify_digits(const scaled_residues &expected, std::uint64_t digits, std::string_view number,
                           bool hex) {
  check_result c;
  c.what = "the digits modulo three 61-bit primes";
  // "0.<significant digits>e<exponent>": the digits times 10^(exponent - their
  // count); in hexadecimal "@" and 16^.
  const u64 radix = hex ? 16 : 10;
  out_form form = out_read(number, hex);
  if (!form.ok) return c;
  std::string_view mantissa = form.digits;
  long long scale = form.exponent + static_cast<long long>(digits) - static_cast<long long>(mantissa.size());
  if (scale < 0) return c;

  // Horner's rule, sixteen decimal digits (two words of eight) or fifteen
  // hexadecimal ones at a time (the last chunk shorter), for the three
  // primes at once, with no division.
  const std::size_t chunk_digits = hex ? 15 : 16;
  u64 r[3] = {}, cs[3];
  for (int i = 0; i < 3; i++) cs[i] = (u64{1} << 61) - residue_primes[i];
  bool digits_only = true;
  for (std::size_t at = 0; at < mantissa.size(); at += chunk_digits) {
    std::size_t n = std::min(chunk_digits, mantissa.size() - at);
    u64 chunk = 0, ten = 1;  // 10^16 and 16^15 < 2^64
    if (!hex && n == chunk_digits) {
      u64 high = eight_digits(mantissa.data() + at), low = eight_digits(mantissa.data() + at + 8);
      digits_only = digits_only && high != bad && low != bad;
      chunk = high * 100000000 + low;  // wraps where a byte was no digit: the check fails then anyway
      ten = 10000000000000000u;
    } else {
      for (std::size_t j = 0; j < n; j++) {
        u64 d = out_digit(mantissa[at + j], hex);
        digits_only = digits_only && d < radix;
        chunk = chunk * radix + d;
        ten *= radix;
      }
    }
    for (int i = 0; i < 3; i++) {
      u64 p = residue_primes[i], t = mulmod61(r[i], fold61(ten, cs[i]), cs[i]) + fold61(chunk, cs[i]);
      r[i] = t >= p ? t - p : t;
    }
  }
  c.passed = digits_only;
  for (int i = 0; i < 3; i++) {
    u64 p = residue_primes[i];
    if (mulmod(r[i], powmod(radix, static_cast<u64>(scale), p), p) != expected.r[i]) c.passed = false;
  }
  return c;
}

check_result verify_digits(const mpf_t v, std::uint64_t digits, std::string_view number, bool hex) {
  return verify_digits(verify_scale(v, digits, {}, hex), digits, number, hex);
}

void series_residue(mpz_srcptr x, std::uint64_t (&out)[2]) {
  for (int i = 0; i < 2; i++) {
    u64 r = prod_residue(x, series_primes[i]);
    out[i] = mpz_sgn(x) < 0 && r != 0 ? series_primes[i] - r : r;
  }
}

series_residues series_terms(std::int64_t terms) {
  series_residues out;
  for (int i = 0; i < 2; i++) {
    const u64 p = series_primes[i], c = (u64{1} << 61) - p;
    u64 P = 1, Q = 0, G = 1;
    for (std::int64_t kk = 1; kk <= terms; kk++) {
      u64 k = static_cast<u64>(kk);
      // p(k) = k^3 640320^3 / 24, g(k) = (2k - 1)(6k - 1)(6k - 5),
      // a(k) = (-1)^k (13591409 + 545140134 k); k < 2^30.  Term k adds
      // a(k) G(0, k) to Q(0, k - 1) p(k).
      u64 pk = mulmod61(mulmod61(k * k, k, c), 10939058860032000u, c);
      u64 gk = mulmod61(fold61((2 * k - 1) * (6 * k - 1), c), 6 * k - 5, c);
      u64 ak = 13591409 + 545140134 * k;
      if (k & 1) ak = p - ak;
      G = mulmod61(G, gk, c);
      Q = mulmod61(Q, pk, c) + mulmod61(G, ak, c);
      Q = Q >= p ? Q - p : Q;
      P = mulmod61(P, pk, c);
    }
    out.p[i] = P;
    out.q[i] = Q;
  }
  return out;
}

check_result verify_series(const series_residues &computed, const series_residues &terms) {
  check_result r;
  r.passed = true;
  for (int i = 0; i < 2; i++) {
    u64 c = (u64{1} << 61) - series_primes[i];
    if (mulmod61(computed.q[i], terms.p[i], c) != mulmod61(terms.q[i], computed.p[i], c)) r.passed = false;
  }
  r.what = r.passed ? "the series against its terms modulo two 61-bit primes"
                    : "the series (P and Q disagree with its terms modulo 61-bit primes)";
  return r;
}

bool verify_inputs(mpz_srcptr n, mpz_srcptr d, const series_residues &series) {
  u64 rn[2], rd[2];
  series_residue(n, rn);
  series_residue(d, rd);
  for (int i = 0; i < 2; i++) {
    u64 p = series_primes[i], c = (u64{1} << 61) - p;
    u64 want_d = series.q[i] + mulmod61(series.p[i], 13591409, c);
    if (want_d >= p) want_d -= p;
    if (rn[i] != mulmod61(series.p[i], 53360, c) || rd[i] != want_d) return false;
  }
  return true;
}

bool verify_float_of(mpf_srcptr f, mpz_srcptr x) {
  mp_size_t xn = static_cast<mp_size_t>(mpz_size(x)), fn = std::abs(f->_mp_size);
  if (fn > xn || f->_mp_exp != xn || (f->_mp_size < 0) != (mpz_sgn(x) < 0)) return false;
  return mpn_cmp(f->_mp_d, mpz_limbs_read(x) + (xn - fn), fn) == 0;
}

check_result verify_decision(const scaled_residues &scaled, ebound bound, std::uint64_t digits, bool hex) {
  ebound units = hex ? bound_in_hex(bound, digits) : bound_in_digits(bound, digits);
  check_result r;
  r.passed = units < scaled.distance && units < ebound::of(0.5);
  r.what = r.passed ? "the last digit's rounding beyond the bound"
                    : "the last digit (its rounding boundary lies within the error bound)";
  return r;
}

}  // namespace tallisk
