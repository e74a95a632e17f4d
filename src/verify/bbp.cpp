// BBP's hexadecimal digits of pi at a position, to check the value's binary
// digits there: the sum's terms by Montgomery's arithmetic modulo each
// term's odd part, four chains at a time, eight lanes at a time where the
// processor has AVX-512 and twelve (three vectors of four) where it has
// AVX2, and 64-bit moduli past 2^28.
#include "verify/verify.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "arith/residue.hpp"
#include "decimal/decimal.hpp"
#include "mul/threads.hpp"

namespace tallisk {

namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

// Arithmetic modulo m below 2^53, where quotients are found from a double
// reciprocal and corrected by one step either way: the hardware division is
// several times slower.
struct modulus {
  u64 m;
  double inverse;
  explicit modulus(u64 modulo) : m(modulo), inverse(1.0 / static_cast<double>(modulo)) {}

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
  // floor(2^64 r / m) for r < m, in steps that keep r 2^step below 2^64 and
  // each quotient below 2^32, where the double's guess is within one.
  u64 fraction(u64 r) const {
    const int step = std::min(64 - static_cast<int>(std::bit_width(m)), 32);
    u64 out = 0;
    for (int left = 64; left > 0; left -= step) {
      int bits = std::min(step, left);
      u64 x = r << bits;
      u64 q = static_cast<u64>(static_cast<double>(x) * inverse);
      r = fix(x, q);
      out = out << bits | q;
    }
    return out;
  }
};

// Montgomery arithmetic modulo an odd q, on x R mod q: a product needs three
// multiplications and no division.  R = 2^32 for q below 2^31 (every sum
// stays below 2^64), else R = 2^64 for q below 2^63.
struct montgomery {
  std::uint32_t q, minus_inverse;  // -1 / q mod 2^32
  explicit montgomery(std::uint32_t modulo) : q(modulo), minus_inverse(0u - word_inverse(modulo)) {}
  // R mod q, from the reciprocal of m = 2^s q: 1 / q = 2^s / m exactly.
  std::uint32_t one(const modulus &m, int s) const {
    u64 guess = static_cast<u64>(4294967296.0 * (m.inverse * (1 << s)));
    return static_cast<std::uint32_t>(modulus(q).fix(u64{1} << 32, guess));
  }
  // t / R mod q for t < q^2 (or t < q R), reduced to [0, q).
  std::uint32_t reduce(u64 t) const {
    std::uint32_t u = static_cast<std::uint32_t>(t) * minus_inverse;
    auto r = static_cast<std::uint32_t>((t + static_cast<u64>(u) * q) >> 32);
    return r >= q ? r - q : r;
  }
  std::uint32_t twice(std::uint32_t x) const {
    x <<= 1;  // below 2^32: x < q < 2^31
    return x >= q ? x - q : x;
  }
  // x / 2 mod q.
  std::uint32_t half(std::uint32_t x) const { return x % 2 ? static_cast<std::uint32_t>((x + u64{q}) / 2) : x / 2; }
};

struct montgomery64 {
  u64 q, minus_inverse;  // -1 / q mod 2^64
  explicit montgomery64(u64 modulo) : q(modulo), minus_inverse(0 - word_inverse(modulo)) {}
  u64 one(const modulus &, int) const { return (0 - q) % q; }  // 2^64 mod q
  // t / R mod q for t < q^2, reduced to [0, q); t + u q < 2^128 as q < 2^63.
  u64 reduce(u128 t) const {
    u64 u = static_cast<u64>(t) * minus_inverse;
    auto r = static_cast<u64>((t + static_cast<u128>(u) * q) >> 64);
    return r >= q ? r - q : r;
  }
  u64 twice(u64 x) const {
    x <<= 1;  // x < q < 2^63
    return x >= q ? x - q : x;
  }
  u64 half(u64 x) const { return x % 2 ? x / 2 + q / 2 + 1 : x / 2; }  // (x + q) / 2, q odd
};

// The terms k in [lo, hi), k <= d, of frac(16^d sum_k 1 / (16^k (8k + j)))
// for j = 1, 4, 5, 6, in units of 2^-64, each truncated: (16^(d-k) mod m) /
// m.  The powers are taken modulo the odd parts of the moduli, 8k + 1, 2k +
// 1, 8k + 5 and 4k + 3, in Montgomery's arithmetic: for m = 2^s q with q odd
// and e >= s, 2^e mod m = 2^s (2^e / 2^s mod q).  The four powers share
// their exponent, so they are raised together, which lets the processor
// overlap the four chains of products.
constexpr u64 offsets[4] = {1, 4, 5, 6};
constexpr int twos[4] = {0, 2, 0, 1};

template <typename M, typename Word, typename Wide>
void bbp_terms_in(u64 d, u64 lo, u64 hi, u64 (&sum)[4]) {
  for (u64 k = lo; k < hi; k++) {
    const modulus m[4] = {modulus(8 * k + 1), modulus(8 * k + 4), modulus(8 * k + 5), modulus(8 * k + 6)};
    u64 e = 4 * (d - k);
    if (e == 0) {  // the last term: 1 / m
      for (int j = 0; j < 4; j++) sum[j] += m[j].fraction(1 % m[j].m);
      continue;
    }
    const M odd[4] = {M(static_cast<Word>(8 * k + 1)), M(static_cast<Word>(2 * k + 1)),
                      M(static_cast<Word>(8 * k + 5)), M(static_cast<Word>(4 * k + 3))};
    Word x[4];
    for (int j = 0; j < 4; j++) x[j] = odd[j].one(m[j], twos[j]);
    for (int bit = 63 - __builtin_clzll(e); bit >= 0; bit--) {
      bool set = (e >> bit) & 1;
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
        x[j] = odd[j].reduce(static_cast<Wide>(x[j]) * x[j]);
        if (set) x[j] = odd[j].twice(x[j]);
      }
    }
    for (int j = 0; j < 4; j++) {
      // 2^e mod q; q = 1 (k = 0) leaves nothing.
      Word y = odd[j].q == 1 ? 0 : odd[j].reduce(x[j]);
      for (int i = 0; i < twos[j]; i++) y = odd[j].half(y);
      sum[j] += m[j].fraction(static_cast<u64>(y) << twos[j]);
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's intrinsics start their results from an undefined vector, which
// its flow analysis takes for an uninitialized read once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define TALLISK_AVX512 __attribute__((target("avx512f,avx512dq"), always_inline)) inline

// t R^-1 mod q, reduced, for t < q^2 (or t < q R), in each 64-bit lane.
TALLISK_AVX512 __m512i avx512_reduce(__m512i t, __m512i q, __m512i minus_inverse) {
  __m512i u = _mm512_mul_epu32(t, minus_inverse);  // of the low 32 bits of each
  __m512i r = _mm512_srli_epi64(_mm512_add_epi64(t, _mm512_mul_epu32(u, q)), 32);
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, q));
}

// x = g m + r with 0 <= r < m (m and g below 2^32), for a guess g within
// one of x / m: g, and r in `rest`.
TALLISK_AVX512 __m512i avx512_fix(__m512i x, __m512i m, __m512i g, __m512i &rest) {
  const __m512i one = _mm512_set1_epi64(1);
  __m512i r = _mm512_sub_epi64(x, _mm512_mul_epu32(g, m));
  __mmask8 under = _mm512_cmplt_epi64_mask(r, _mm512_setzero_si512());
  r = _mm512_mask_add_epi64(r, under, r, m);
  g = _mm512_mask_sub_epi64(g, under, g, one);
  __mmask8 over = _mm512_cmpge_epi64_mask(r, m);
  rest = _mm512_mask_sub_epi64(r, over, r, m);
  return _mm512_mask_add_epi64(g, over, g, one);
}

// The 32-bit terms eight at a time, in AVX-512's 64-bit lanes: the same
// Montgomery steps and the same truncated fractions as the words above, so
// the same sum.  For k in [lo, hi) with 1 <= k, k < d and 8k + 6 < 2^31.
__attribute__((target("avx512f,avx512dq"))) void bbp_terms_avx512(u64 d, u64 lo, u64 hi, u64 (&sum)[4]) {
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i low32 = _mm512_set1_epi64(0xffffffff), zero = _mm512_setzero_si512();
  const __m512d word = _mm512_set1_pd(4294967296.0), unit = _mm512_set1_pd(1.0);
  __m512i total[4] = {zero, zero, zero, zero};
  u64 k = lo;
  for (; k + 8 <= hi; k += 8) {
    __m512i kk = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(k)), lanes);
    __m512i e = _mm512_slli_epi64(_mm512_sub_epi64(_mm512_set1_epi64(static_cast<long long>(d)), kk), 2);
    __m512i m[4], q[4], minus_inverse[4], x[4];
    for (int j = 0; j < 4; j++) {
      m[j] = _mm512_add_epi64(_mm512_slli_epi64(kk, 3), _mm512_set1_epi64(static_cast<long long>(offsets[j])));
      q[j] = _mm512_srli_epi64(m[j], twos[j]);
      __m512i inverse = q[j];
      for (int i = 0; i < 4; i++)
        inverse = _mm512_mul_epu32(inverse, _mm512_sub_epi64(_mm512_set1_epi64(2), _mm512_mul_epu32(q[j], inverse)));
      minus_inverse[j] = _mm512_and_si512(_mm512_sub_epi64(zero, inverse), low32);
      // R mod q: R = g q + r.
      __m512i g = _mm512_cvttpd_epu64(_mm512_div_pd(word, _mm512_cvtepu64_pd(q[j])));
      avx512_fix(_mm512_set1_epi64(std::int64_t{1} << 32), q[j], g, x[j]);
    }
    u64 top = 4 * (d - k);  // the largest exponent of the eight
    for (int bit = 63 - __builtin_clzll(top); bit >= 0; bit--) {
      __mmask8 set = _mm512_test_epi64_mask(e, _mm512_set1_epi64(std::int64_t{1} << bit));
      for (int j = 0; j < 4; j++) {
        __m512i r = avx512_reduce(_mm512_mul_epu32(x[j], x[j]), q[j], minus_inverse[j]);
        __m512i twice = _mm512_slli_epi64(r, 1);
        twice = _mm512_min_epu64(twice, _mm512_sub_epi64(twice, q[j]));
        x[j] = _mm512_mask_mov_epi64(r, set, twice);
      }
    }
    for (int j = 0; j < 4; j++) {
      __m512i y = avx512_reduce(x[j], q[j], minus_inverse[j]);
      for (int i = 0; i < twos[j]; i++) {
        y = _mm512_mask_add_epi64(y, _mm512_test_epi64_mask(y, _mm512_set1_epi64(1)), y, q[j]);
        y = _mm512_srli_epi64(y, 1);
      }
      __m512i r = _mm512_slli_epi64(y, twos[j]);
      // floor(2^64 r / m) in two steps of 32 bits.
      __m512d inverse = _mm512_div_pd(unit, _mm512_cvtepu64_pd(m[j]));
      __m512i high = _mm512_slli_epi64(r, 32), rest;
      high = avx512_fix(high, m[j], _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(high), inverse)), rest);
      __m512i low = _mm512_slli_epi64(rest, 32);
      low = avx512_fix(low, m[j], _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(low), inverse)), rest);
      total[j] = _mm512_add_epi64(total[j], _mm512_or_si512(_mm512_slli_epi64(high, 32), low));
    }
  }
  for (int j = 0; j < 4; j++) {
    alignas(64) u64 each[8];
    _mm512_store_si512(each, total[j]);
    for (u64 lane : each) sum[j] += lane;
  }
  bbp_terms_in<montgomery, std::uint32_t, u64>(d, k, hi, sum);
}

#define TALLISK_AVX2 __attribute__((target("avx2"), always_inline)) inline

// AVX2 has no unsigned 64-bit minimum, no masks and no conversions between
// 64-bit integers and doubles: every value here is below 2^52 (or 2^32
// times one), where signed comparisons are exact and a double converts by
// its bits, 2^52 added or taken away.
TALLISK_AVX2 __m256d avx2_to_double(__m256i x) {
  const __m256i bits = _mm256_set1_epi64x(0x4330000000000000);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, bits)), _mm256_castsi256_pd(bits));
}
// A whole double below 2^52, truncated first, as an integer.
TALLISK_AVX2 __m256i avx2_to_integer(__m256d v) {
  const __m256d magic = _mm256_castsi256_pd(_mm256_set1_epi64x(0x4330000000000000));
  __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(whole, magic)), _mm256_castpd_si256(magic));
}
// r - q where r >= q, else r, for r < 2q.
TALLISK_AVX2 __m256i avx2_less(__m256i r, __m256i q) {
  return _mm256_blendv_epi8(_mm256_sub_epi64(r, q), r, _mm256_cmpgt_epi64(q, r));
}
TALLISK_AVX2 __m256i avx2_reduce(__m256i t, __m256i q, __m256i minus_inverse) {
  __m256i u = _mm256_mul_epu32(t, minus_inverse);
  return avx2_less(_mm256_srli_epi64(_mm256_add_epi64(t, _mm256_mul_epu32(u, q)), 32), q);
}
// As avx512_fix: g within one of x / m, corrected, and the rest.
TALLISK_AVX2 __m256i avx2_fix(__m256i x, __m256i m, __m256i g, __m256i &rest) {
  __m256i r = _mm256_sub_epi64(x, _mm256_mul_epu32(g, m));
  __m256i under = _mm256_cmpgt_epi64(_mm256_setzero_si256(), r);  // all ones where r < 0
  r = _mm256_add_epi64(r, _mm256_and_si256(under, m));
  g = _mm256_add_epi64(g, under);
  __m256i over = _mm256_xor_si256(_mm256_cmpgt_epi64(m, r), _mm256_set1_epi64x(-1));  // r >= m
  rest = _mm256_sub_epi64(r, _mm256_and_si256(over, m));
  return _mm256_sub_epi64(g, over);
}

// The 32-bit terms twelve at a time in AVX2's 64-bit lanes (three vectors
// of four, so that twelve chains of products overlap), step for step the
// AVX-512 kernel's, so the same sum.  For k in [lo, hi) with 1 <= k, k < d
// and 8k + 6 < 2^31.
__attribute__((target("avx2"))) void bbp_terms_avx2(u64 d, u64 lo, u64 hi, u64 (&sum)[4]) {
  constexpr int G = 3;  // vectors of four terms at once
  const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff), zero = _mm256_setzero_si256(),
                one = _mm256_set1_epi64x(1);
  const __m256d word = _mm256_set1_pd(4294967296.0), unit = _mm256_set1_pd(1.0);
  __m256i total[4] = {zero, zero, zero, zero};
  u64 k = lo;
  for (; k + 4 * G <= hi; k += 4 * G) {
    __m256i e[G], m[G][4], q[G][4], minus_inverse[G][4], x[G][4];
    u64 top = 4 * (d - k);  // the largest exponent of the block
    int high = 63 - __builtin_clzll(top);
    // The powering starts from 2^t for t the exponent's bits from `from` up
    // (t < 16), where every odd modulus exceeds 2^15 (the smallest, 2k + 1,
    // from k = 16384): 2^(32 + t) mod q, R times 2^t, in one division.  It
    // saves four of the squarings; the powers are the same.
    int from = k >= 16384 && high >= 4 ? high - 3 : high + 1;
    const __m128i shift = _mm_cvtsi64_si128(from);
    for (int g = 0; g < G; g++) {
      __m256i kk = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(k + 4 * g)), lanes);
      e[g] = _mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(static_cast<long long>(d)), kk), 2);
      for (int j = 0; j < 4; j++) {
        m[g][j] = _mm256_add_epi64(_mm256_slli_epi64(kk, 3), _mm256_set1_epi64x(static_cast<long long>(offsets[j])));
        q[g][j] = _mm256_srli_epi64(m[g][j], twos[j]);
        __m256i inverse = q[g][j];
        for (int i = 0; i < 4; i++)
          inverse =
              _mm256_mul_epu32(inverse, _mm256_sub_epi64(_mm256_set1_epi64x(2), _mm256_mul_epu32(q[g][j], inverse)));
        minus_inverse[g][j] = _mm256_and_si256(_mm256_sub_epi64(zero, inverse), low32);
        // 2^t R mod q: 2^(32 + t) = g q + r, t = 0 when the powering takes
        // every bit.
        __m256i t = from <= high ? _mm256_srl_epi64(e[g], shift) : zero;
        __m256i power = _mm256_sllv_epi64(one, _mm256_add_epi64(t, _mm256_set1_epi64x(32)));
        __m256d power_double = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(t, _mm256_set1_epi64x(1023 + 32)), 52));
        __m256i guess = avx2_to_integer(_mm256_div_pd(power_double, avx2_to_double(q[g][j])));
        avx2_fix(power, q[g][j], guess, x[g][j]);
      }
    }
    // Below 2^30 the squarings keep x in [0, 2q), unreduced: for q < R / 4,
    // (x^2 + u q) / R < 2q again, and doubled, one subtraction of 2q
    // brings it back.  Above, each step reduces to [0, q).
    __m256i q2[G][4];
    for (int g = 0; g < G; g++)
      for (int j = 0; j < 4; j++) q2[g][j] = _mm256_slli_epi64(q[g][j], 1);
    const bool lazy = 8 * (k + 4 * G) + 6 < (u64{1} << 30);
    for (int bit = std::min(from, high + 1) - 1; bit >= 0 && !lazy; bit--) {
      const __m256i mask = _mm256_set1_epi64x(std::int64_t{1} << bit);
      for (int g = 0; g < G; g++) {
        __m256i clear = _mm256_cmpeq_epi64(_mm256_and_si256(e[g], mask), zero);
        for (int j = 0; j < 4; j++) {
          __m256i r = avx2_reduce(_mm256_mul_epu32(x[g][j], x[g][j]), q[g][j], minus_inverse[g][j]);
          __m256i twice = avx2_less(_mm256_slli_epi64(r, 1), q[g][j]);
          x[g][j] = _mm256_blendv_epi8(twice, r, clear);
        }
      }
    }
    for (int bit = std::min(from, high + 1) - 1; bit >= 0 && lazy; bit--) {
      const __m128i at = _mm_cvtsi64_si128(bit);
      for (int g = 0; g < G; g++) {
        __m256i set = _mm256_and_si256(_mm256_srl_epi64(e[g], at), one);  // 1 to double
        for (int j = 0; j < 4; j++) {
          __m256i t = _mm256_mul_epu32(x[g][j], x[g][j]);
          __m256i u = _mm256_mul_epu32(t, minus_inverse[g][j]);
          __m256i r = _mm256_srli_epi64(_mm256_add_epi64(t, _mm256_mul_epu32(u, q[g][j])), 32);
          x[g][j] = avx2_less(_mm256_sllv_epi64(r, set), q2[g][j]);
        }
      }
    }
    for (int g = 0; g < G; g++)
      for (int j = 0; j < 4; j++) {
        __m256i y = avx2_reduce(x[g][j], q[g][j], minus_inverse[g][j]);
        for (int i = 0; i < twos[j]; i++) {
          __m256i odd = _mm256_cmpeq_epi64(_mm256_and_si256(y, one), one);
          y = _mm256_srli_epi64(_mm256_add_epi64(y, _mm256_and_si256(odd, q[g][j])), 1);
        }
        __m256i r = _mm256_slli_epi64(y, twos[j]);
        // floor(2^64 r / m) in two steps of 32 bits; r 2^32 is r's double
        // times 2^32, exactly.
        __m256d inverse = _mm256_div_pd(unit, avx2_to_double(m[g][j]));
        __m256i high = _mm256_slli_epi64(r, 32), rest;
        high = avx2_fix(high, m[g][j],
                        avx2_to_integer(_mm256_mul_pd(_mm256_mul_pd(avx2_to_double(r), word), inverse)), rest);
        __m256i low = _mm256_slli_epi64(rest, 32);
        low = avx2_fix(low, m[g][j],
                       avx2_to_integer(_mm256_mul_pd(_mm256_mul_pd(avx2_to_double(rest), word), inverse)), rest);
        total[j] = _mm256_add_epi64(total[j], _mm256_or_si256(_mm256_slli_epi64(high, 32), low));
      }
  }
  for (int j = 0; j < 4; j++) {
    alignas(32) u64 each[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(each), total[j]);
    for (u64 lane : each) sum[j] += lane;
  }
  bbp_terms_in<montgomery, std::uint32_t, u64>(d, k, hi, sum);
}

#pragma GCC diagnostic pop

bool have_avx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return have;
}
bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// In 32-bit words below `wide_from` while 8k + 6 < 2^31 (eight at a time
// where the processor has AVX-512, twelve where it has AVX2), in 64-bit ones
// from there.
void bbp_terms(u64 d, u64 lo, u64 hi, u64 wide_from, bbp_lanes lanes, u64 (&sum)[4]) {
  u64 split = std::clamp(std::min(wide_from, ((u64{1} << 31) - 6) / 8), lo, hi);
#if defined(__x86_64__) && defined(__GNUC__)
  // k = 0 (its modulus 1) and k = d (no power) as words.
  u64 from = std::max<u64>(lo, 1), to = std::min(split, d);
  bool wide = lanes == bbp_lanes::widest && have_avx512();
  bool avx2 = !wide && lanes != bbp_lanes::words && have_avx2();
  if ((wide || avx2) && from < to) {
    bbp_terms_in<montgomery, std::uint32_t, u64>(d, lo, from, sum);
    (wide ? bbp_terms_avx512 : bbp_terms_avx2)(d, from, to, sum);
    bbp_terms_in<montgomery, std::uint32_t, u64>(d, to, split, sum);
  } else
#endif
    bbp_terms_in<montgomery, std::uint32_t, u64>(d, lo, split, sum);
  bbp_terms_in<montgomery64, u64, u128>(d, split, hi, sum);
}

// 0 <= x < 2^64 as a 64-bit number, whatever the size of a limb.
u64 to_u64(mpz_srcptr x) {
  u64 out = 0;
  mpz_export(&out, nullptr, -1, sizeof out, 0, 0, x);
  return out;
}

}  // namespace

std::uint64_t bbp_fraction(std::uint64_t d, int workers, std::uint64_t wide_from, bbp_lanes lanes) {
  // pi = sum_k (4 / (8k+1) - 2 / (8k+4) - 1 / (8k+5) - 1 / (8k+6)) / 16^k;
  // the sum wraps modulo 2^64, which is taking the fraction.  The terms up
  // to d are shared out in ranges of as many terms each; beyond d they are
  // below 2^-4(k-d) and vanish after 16 of them.
  auto count = static_cast<u64>(std::clamp<u64>(static_cast<u64>(std::max(workers, 1)), 1, d / 4096 + 1));
  std::vector<std::array<u64, 4>> parts(count, {0, 0, 0, 0});
  auto range = [&](u64 w) {
    u64 part[4] = {0, 0, 0, 0};
    bbp_terms(d, (d + 1) * w / count, (d + 1) * (w + 1) / count, wide_from, lanes, part);
    std::copy(part, part + 4, parts[w].begin());
  };
  {
    std::vector<std::unique_ptr<task_thread>> helpers;
    for (u64 w = 1; w < count; w++) helpers.push_back(std::make_unique<task_thread>([&, w] { range(w); }));
    range(0);
    for (auto &helper : helpers) helper->join();
  }
  u64 sum[4] = {0, 0, 0, 0};
  for (const auto &part : parts)
    for (int j = 0; j < 4; j++) sum[j] += part[static_cast<std::size_t>(j)];
  for (int j = 0; j < 4; j++)
    for (u64 i = 1; i < 16; i++) sum[j] += (u64{1} << (64 - 4 * i)) / (8 * (d + i) + offsets[j]);
  return 4 * sum[0] - 2 * sum[1] - sum[2] - sum[3];
}

std::uint64_t bbp_part(std::uint64_t d, std::uint64_t lo, std::uint64_t hi, bbp_lanes lanes) {
  u64 sum[4] = {0, 0, 0, 0};
  bbp_terms(d, lo, std::min(hi, d + 1), ~u64{0}, lanes, sum);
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
  big_int m;
  mp_bitcnt_t k = float_to_integer(m, v);
  mp_bitcnt_t point = static_cast<mp_bitcnt_t>(4 * d + 64);
  if (k >= point)
    mpz_tdiv_q_2exp(m, m, k - point);
  else
    mpz_mul_2exp(m, m, point - k);
  mpz_tdiv_r_2exp(m, m, 64);
  std::uint64_t mine = to_u64(m);

  std::uint64_t gap = mine - bbp;
  gap = std::min(gap, bbp - mine);
  c.passed = gap < (std::uint64_t{1} << (64 - window_bits));
  c.what = "hexadecimal digits " + std::to_string(d + 1) + "-" + std::to_string(d + window_bits / 4) + " by BBP";
  return c;
}

// The last m of n hexadecimal digits, rounded, are BBP's fraction at
// d = n - m: its top 4m bits, and one more when what follows them reaches
// half a unit.  The sum's error, 8 (d + 16) units of 2^-64 (doubled here for
// room), must leave that rounding known: m is the most digits, up to six,
// that keep 20 bits between the error and the rest's width.
namespace {
int hex_end_digits(std::uint64_t n) {
  double error_bits = std::log2(16.0 * (static_cast<double>(n) + 16) + 1);
  int m = static_cast<int>(std::floor((64 - 20 - error_bits) / 4));
  m = std::clamp(m, 1, 6);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(m), n));
}
}  // namespace

std::int64_t verify_hex_position(std::uint64_t n) {
  if (n == 0) return -1;
  return static_cast<std::int64_t>(n) - hex_end_digits(n);
}

check_result verify_hex_end(std::string_view number, std::uint64_t digits, std::uint64_t bbp) {
  check_result c;
  std::int64_t d = verify_hex_position(digits);
  if (d < 0) {
    c.skipped = true;
    c.what = "no last hexadecimal digits by BBP (there are none)";
    return c;
  }
  int m = static_cast<int>(static_cast<std::int64_t>(digits) - d);
  c.what = "the last hexadecimal digits " + std::to_string(d + 1) + "-" + std::to_string(digits) + " by BBP";
  // BBP's digits there, rounded, modulo 16^m.
  int rest_bits = 64 - 4 * m;
  u64 rest = bbp & ((u64{1} << rest_bits) - 1), half = u64{1} << (rest_bits - 1);
  u64 error = 16 * (static_cast<u64>(d) + 16) + 1;
  if ((rest > half ? rest - half : half - rest) <= error) {
    c.skipped = true;
    c.what = "no last hexadecimal digits by BBP (its sum lies too near their rounding)";
    return c;
  }
  u64 mask = (u64{1} << (4 * m)) - 1;
  u64 expected = ((bbp >> rest_bits) + (rest >= half ? 1 : 0)) & mask;
  // The printed ones: "0.<digits>@<exponent>", the digit after the point at
  // j counted from 1 being the mantissa's (exponent + j - 1)th, or a zero
  // that was dropped from the end.
  out_form form = out_read(number, true);
  if (!form.ok || form.exponent < 1 || form.exponent > 2) return c;
  u64 printed = 0;
  for (std::uint64_t j = static_cast<std::uint64_t>(d) + 1; j <= digits; j++) {
    std::uint64_t i = static_cast<std::uint64_t>(form.exponent) + j - 1;
    u64 v = out_digit(i < form.digits.size() ? form.digits[i] : '0', true);
    if (v > 15) return c;
    printed = printed << 4 | v;
  }
  c.passed = printed == expected;
  return c;
}

std::vector<std::int64_t> verify_positions(ebound bound, std::optional<std::uint64_t> hex_digits) {
  std::int64_t end = verify_position(bound);
  if (hex_digits) {
    std::int64_t last = verify_hex_position(*hex_digits);
    if (last >= 0 && last <= end) end = last;
  }
  std::vector<std::int64_t> at;
  for (std::int64_t d : {std::int64_t{0}, end / 2, end})
    if (end >= 0 && (at.empty() || at.back() != d)) at.push_back(d);
  return at;
}

check_result verify_binary(const mpf_t v, const std::vector<std::int64_t> &positions,
                           const std::vector<std::uint64_t> &fractions) {
  check_result all;
  if (positions.empty()) return verify_binary(v, -1, 0);
  all.passed = true;
  std::string ranges, failed;
  for (std::size_t i = 0; i < positions.size(); i++) {
    std::int64_t d = positions[i];
    check_result one = verify_binary(v, d, fractions[i]);
    std::string range = std::to_string(d + 1) + "-" + std::to_string(d + window_bits / 4);
    std::string &list = one.passed ? ranges : failed;
    list += (list.empty() ? "" : ", ") + range;
    all.passed = all.passed && one.passed;
  }
  all.what = all.passed ? "hexadecimal digits " + ranges + " by BBP" : "hexadecimal digits " + failed + " by BBP";
  return all;
}

}  // namespace tallisk
