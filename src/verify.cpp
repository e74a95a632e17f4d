#include "verify.hpp"

#include <cassert>
#include <cmath>
#include <algorithm>
#include <cstring>

#include <nettle/sha2.h>

#include "output.hpp"
#include "product.hpp"

namespace tallisk {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Arithmetic modulo m.  Below 2^32 a product fits 64 bits and its quotient is
// found from a double reciprocal, then corrected by one step either way; the
// hardware division that the general case needs is several times slower.
struct modulus {
  u64 m;
  double inverse;
  explicit modulus(u64 m) : m(m), inverse(1.0 / static_cast<double>(m)) {}
  bool small() const { return m < (u64{1} << 32); }

  // x = q m + r with 0 <= r < m, for x < 2^64 and a guess q within one of x / m.
  u64 fix(u64 x, u64 &q) const {
    auto r = static_cast<std::int64_t>(x - q * m);
    if (r < 0) {
      r += static_cast<std::int64_t>(m);
      q--;
    }
    if (r >= static_cast<std::int64_t>(m)) {
      r -= static_cast<std::int64_t>(m);
      q++;
    }
    return static_cast<u64>(r);
  }
  u64 mul(u64 a, u64 b) const {
    if (!small()) return static_cast<u64>(static_cast<u128>(a) * b % m);
    u64 q = static_cast<u64>(static_cast<double>(a) * static_cast<double>(b) * inverse);
    return fix(a * b, q);
  }
  // 2r mod m for r < m.
  u64 twice(u64 r) const {
    r <<= 1;
    return r >= m ? r - m : r;
  }
  // floor(2^64 r / m) for r < m.
  u64 fraction(u64 r) const {
    if (!small()) return static_cast<u64>((static_cast<u128>(r) << 64) / m);
    // Two steps of 32 bits: r 2^32 < 2^64.
    u64 high = static_cast<u64>(static_cast<double>(r << 32) * inverse);
    u64 rem = fix(r << 32, high);
    u64 low = static_cast<u64>(static_cast<double>(rem << 32) * inverse);
    fix(rem << 32, low);
    return high << 32 | low;
  }
};

// Montgomery arithmetic modulo an odd q below 2^31, on x R mod q with R =
// 2^32: a product needs three multiplications and no division, and every sum
// stays below 2^64.
struct montgomery {
  std::uint32_t q, minus_inverse;  // -1 / q mod 2^32
  explicit montgomery(std::uint32_t q) : q(q) {
    std::uint32_t inverse = q;  // right to 3 bits; each step doubles them
    for (int i = 0; i < 4; i++) inverse *= 2 - q * inverse;
    minus_inverse = 0u - inverse;
  }
  // t / R mod q for t < q^2 (or t < q R), reduced to [0, q).
  std::uint32_t reduce(u64 t) const {
    std::uint32_t u = static_cast<std::uint32_t>(t) * minus_inverse;
    auto r = static_cast<std::uint32_t>((t + static_cast<u64>(u) * q) >> 32);
    return r >= q ? r - q : r;
  }
  // x / 2 mod q.
  std::uint32_t half(std::uint32_t x) const { return x % 2 ? static_cast<std::uint32_t>((x + u64{q}) / 2) : x / 2; }
};

// frac(16^d sum_k 1 / (16^k (8k + j))) for j = 1, 4, 5, 6, in units of
// 2^-64, each term truncated.  The terms up to d are (16^(d-k) mod m) / m;
// beyond d they are below 2^-4(k-d) and vanish after 16 of them.
//
// While 8k + 6 < 2^31 the powers are taken modulo the odd parts of the
// moduli, 8k + 1, 2k + 1, 8k + 5 and 4k + 3, in Montgomery's arithmetic: for
// m = 2^s q with q odd and e >= s, 2^e mod m = 2^s (2^e / 2^s mod q).
// Beyond, in the general arithmetic.  The four powers share their exponent,
// so they are raised together, which lets the processor overlap the four
// chains of products.
void bbp_series(u64 d, u64 (&sum)[4]) {
  constexpr u64 offsets[4] = {1, 4, 5, 6};
  constexpr int twos[4] = {0, 2, 0, 1};
  const u64 montgomery_end = std::min(d + 1, ((u64{1} << 31) - 6) / 8);
  for (u64 k = 0; k < montgomery_end; k++) {
    u64 e = 4 * (d - k);
    if (e == 0) {  // the last term: 1 / m
      for (int j = 0; j < 4; j++) {
        modulus m(8 * k + offsets[j]);
        sum[j] += m.fraction(1 % m.m);
      }
      continue;
    }
    const modulus m[4] = {modulus(8 * k + 1), modulus(8 * k + 4), modulus(8 * k + 5), modulus(8 * k + 6)};
    const montgomery odd[4] = {montgomery(static_cast<std::uint32_t>(8 * k + 1)),
                               montgomery(static_cast<std::uint32_t>(2 * k + 1)),
                               montgomery(static_cast<std::uint32_t>(8 * k + 5)),
                               montgomery(static_cast<std::uint32_t>(4 * k + 3))};
    std::uint32_t x[4];
    for (int j = 0; j < 4; j++) {
      // R mod q, from the reciprocal of m: 1 / q = 2^s / m exactly.
      u64 guess = static_cast<u64>(4294967296.0 * (m[j].inverse * (1 << twos[j])));
      x[j] = static_cast<std::uint32_t>(modulus(odd[j].q).fix(u64{1} << 32, guess));
    }
    for (int bit = 63 - __builtin_clzll(e); bit >= 0; bit--) {
      bool set = (e >> bit) & 1;
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
        x[j] = odd[j].reduce(static_cast<u64>(x[j]) * x[j]);
        if (set) {
          x[j] <<= 1;  // below 2^32: x < q < 2^31
          if (x[j] >= odd[j].q) x[j] -= odd[j].q;
        }
      }
    }
    for (int j = 0; j < 4; j++) {
      // 2^e mod q; q = 1 (k = 0) leaves nothing.
      std::uint32_t y = odd[j].q == 1 ? 0 : odd[j].reduce(x[j]);
      for (int i = 0; i < twos[j]; i++) y = odd[j].half(y);
      sum[j] += m[j].fraction(static_cast<u64>(y) << twos[j]);
    }
  }
  for (u64 k = montgomery_end; k <= d; k++) {
    const modulus m[4] = {modulus(8 * k + 1), modulus(8 * k + 4), modulus(8 * k + 5), modulus(8 * k + 6)};
    u64 r[4] = {1, 1, 1, 1};
    u64 e = 4 * (d - k);
    for (int bit = 63 - __builtin_clzll(e | 1); bit >= 0; bit--) {
      bool set = (e >> bit) & 1;
      for (int j = 0; j < 4; j++) {
        r[j] = m[j].mul(r[j], r[j]);
        if (set) r[j] = m[j].twice(r[j]);
      }
    }
    // One squaring at least has brought each r below its modulus.
    for (int j = 0; j < 4; j++) sum[j] += m[j].fraction(r[j]);
  }
  for (int j = 0; j < 4; j++)
    for (u64 i = 1; i < 16; i++) sum[j] += (u64{1} << (64 - 4 * i)) / (8 * (d + i) + offsets[j]);
}

// 0 <= x < 2^64 as a 64-bit number, whatever the size of a limb.
u64 to_u64(mpz_srcptr x) {
  u64 out = 0;
  mpz_export(&out, nullptr, -1, sizeof out, 0, 0, x);
  return out;
}

// Three primes below 2^61: 2^61 - 1, and the first primes above 2^61 -
// 1000003 and 2^61 - 2000006.
constexpr u64 residue_primes[] = {2305843009213693951u, 2305843009212694027u, 2305843009211693951u};

u64 mulmod(u64 a, u64 b, u64 p) { return static_cast<u64>(static_cast<u128>(a) * b % p); }

u64 powmod(u64 a, u64 e, u64 p) {
  u64 r = 1;
  for (; e; e >>= 1, a = mulmod(a, a, p))
    if (e & 1) r = mulmod(r, a, p);
  return r;
}

// The SHA-256 of the printed number (its last line, without the newline) for
// counts that are powers of ten.  Each was computed by tallisk and confirmed
// by an independent program: 10 to 10^8 by MPFR's mpfr_const_pi rounded to
// the nearest, 10^9 by Arb's arb_const_pi (the benchmark's harness).
struct known_hash {
  std::uint64_t digits;
  const char *sha256;
};
constexpr known_hash known_hashes[] = {
    {10, "79ebffbea3d83b691266537de298cebac04bc8c73a01c23821074112686bc27e"},
    {100, "aaeb6fb62f6690e48c10c2b710eeb635875352439ec310efa472a4839b201a9d"},
    {1000, "be20806fa1dd4495e4235c586019afa09817be01c38768e74bd2268582583eb8"},
    {10000, "27e610c4fd0dbba88d45d311f2afd52594a11a622c79d2a53c3332d10b1281f6"},
    {100000, "080105a03bdee3dfbe3882ea88341fc99ffcba74c2844997d7ea113a81142e9f"},
    {1000000, "bfe2b02790a5b6859d2f7837d33670ed33fe145b9db3858767b2b9ce064e2249"},
    {10000000, "4eef21c2ab04b87d016643d3d3557a96532d0d0897f76ff9ebcda6228ea2bad2"},
    {100000000, "cfeb5ef771d5345f8e21670f17f0b046077dd055359a68d99924ccdfc9dadb5a"},
    {1000000000, "a88db60e77badcf8fd9f27e1a8f659ab00ba3ad0567a7be18e0c4acd8b8d9a0e"},
};

}  // namespace

std::uint64_t bbp_fraction(std::uint64_t d) {
  // pi = sum_k (4 / (8k+1) - 2 / (8k+4) - 1 / (8k+5) - 1 / (8k+6)) / 16^k;
  // the sum wraps modulo 2^64, which is taking the fraction.
  u64 sum[4] = {0, 0, 0, 0};
  bbp_series(d, sum);
  return 4 * sum[0] - 2 * sum[1] - sum[2] - sum[3];
}

std::string bbp_hex(std::uint64_t d, int n) {
  assert(n >= 0 && n <= 8);
  static const char digits[] = "0123456789ABCDEF";
  std::uint64_t f = bbp_fraction(d);
  std::string hex;
  for (int i = 0; i < n; i++) hex += digits[(f >> (60 - 4 * i)) & 15];
  return hex;
}

// The comparison: both fractions within 2^-24 of each other.  The BBP sum is
// off by at most 8 (d + 16) units of 2^-64, under 2^-26 for every d below
// 2^34, and the value by 16^d B, under 2^-26 by the choice of d, so a right
// value always passes.  A value wrong in one of the 22 bits after position
// 4d is off by at least 2^-22 there, more than the tolerance and both
// errors: it fails.
namespace {
constexpr int window_bits = 24;
constexpr int margin_bits = 26;
}  // namespace

std::int64_t verify_position(ebound bound) {
  if (bound.is_zero()) return -1;
  double l = std::floor(-bound.log2());
  if (l < margin_bits) return -1;
  double d = std::floor((l - margin_bits) / 4);
  return d >= double{1ull << 34} ? (std::int64_t{1} << 34) - 1 : static_cast<std::int64_t>(d);
}

check_result verify_binary(const mpf_t v, std::int64_t d, std::uint64_t bbp) {
  check_result c;
  if (d < 0) {
    c.skipped = true;
    c.what = "no hexadecimal digits by BBP (the value is too short)";
    return c;
  }
  // frac(16^d v) in units of 2^-64, truncated.
  mpz_t m;
  mpz_init(m);
  mp_bitcnt_t k = float_to_integer(m, v);
  mp_bitcnt_t point = static_cast<mp_bitcnt_t>(4 * d + 64);
  if (k >= point)
    mpz_tdiv_q_2exp(m, m, k - point);
  else
    mpz_mul_2exp(m, m, point - k);
  mpz_tdiv_r_2exp(m, m, 64);
  std::uint64_t mine = to_u64(m);
  mpz_clear(m);

  std::uint64_t gap = mine - bbp;
  gap = std::min(gap, bbp - mine);
  c.passed = gap < (std::uint64_t{1} << (64 - window_bits));
  c.what = "hexadecimal digits " + std::to_string(d + 1) + "-" + std::to_string(d + window_bits / 4) + " by BBP";
  return c;
}

scaled_residues verify_scale(const mpf_t v, std::uint64_t digits) {
  // round(v 10^digits) = round(m 5^digits 2^digits / 2^k), half away from zero.
  mpz_t m, five;
  mpz_inits(m, five, nullptr);
  mp_bitcnt_t k = float_to_integer(m, v);
  mpz_ui_pow_ui(five, 5, digits);
  prod_mul(m, m, five);
  if (k > digits) {
    mp_bitcnt_t shift = k - digits;
    bool up = mpz_tstbit(m, shift - 1);
    mpz_tdiv_q_2exp(m, m, shift);
    if (up) mpz_add_ui(m, m, 1);
  } else {
    mpz_mul_2exp(m, m, digits - k);
  }
  scaled_residues out;
  for (int i = 0; i < 3; i++) {
    mpz_import(five, 1, 1, sizeof residue_primes[i], 0, 0, &residue_primes[i]);
    mpz_fdiv_r(five, m, five);
    out.r[i] = to_u64(five);
  }
  mpz_clears(m, five, nullptr);
  return out;
}

check_result verify_digits(const scaled_residues &expected, std::uint64_t digits, std::string_view number) {
  check_result c;
  c.what = "the digits modulo three 61-bit primes";
  // "0.<significant digits>e<exponent>": the digits times 10^(exponent - their count).
  std::size_t e = number.find('e');
  if (number.substr(0, 2) != "0." || e == std::string_view::npos) return c;
  std::string_view mantissa = number.substr(2, e - 2);
  long exponent = std::strtol(std::string(number.substr(e + 1)).c_str(), nullptr, 10);
  long long scale = exponent + static_cast<long long>(digits) - static_cast<long long>(mantissa.size());
  if (scale < 0) return c;

  c.passed = true;
  for (int i = 0; i < 3; i++) {
    u64 p = residue_primes[i];
    // Horner's rule, eighteen digits at a time.
    u64 r = 0;
    for (std::size_t at = 0; at < mantissa.size(); at += 18) {
      std::size_t n = std::min<std::size_t>(18, mantissa.size() - at);
      u64 chunk = 0, ten = 1;
      for (std::size_t j = 0; j < n; j++) {
        char ch = mantissa[at + j];
        if (ch < '0' || ch > '9') {
          c.passed = false;
          break;
        }
        chunk = chunk * 10 + static_cast<u64>(ch - '0');
        ten *= 10;
      }
      r = (mulmod(r, ten % p, p) + chunk % p) % p;
    }
    r = mulmod(r, powmod(10, static_cast<u64>(scale), p), p);
    if (r != expected.r[i]) c.passed = false;
  }
  return c;
}

check_result verify_digits(const mpf_t v, std::uint64_t digits, std::string_view number) {
  return verify_digits(verify_scale(v, digits), digits, number);
}

check_result verify_known(std::uint64_t digits, std::string_view sha256) {
  check_result c;
  for (const known_hash &known : known_hashes) {
    if (known.digits != digits) continue;
    c.passed = sha256 == known.sha256;
    c.what = "the SHA-256 of the " + std::to_string(digits) + "-digit number";
    return c;
  }
  c.skipped = true;
  c.what = "no known SHA-256 for " + std::to_string(digits) + " digits";
  return c;
}

std::string sha256_hex(std::string_view text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t *>(text.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

verdict verify_verdict(const check_result *checks, int count) {
  verdict v;
  std::string passed, failed;
  for (int i = 0; i < count; i++) {
    const check_result &c = checks[i];
    if (c.skipped) continue;
    std::string &list = c.passed ? passed : failed;
    if (!list.empty()) list += ", ";
    list += c.what;
  }
  v.passed = failed.empty();
  if (passed.empty()) passed = "no check applies";
  v.line = v.passed ? "tallisk: verified: " + passed : "tallisk: verification FAILED: " + failed;
  return v;
}

}  // namespace tallisk
