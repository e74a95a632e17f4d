// The native path stores every intermediate in a named long double, so that
// each operation is rounded once, as written; on x86 that is the x87 extended
// format.  The exact path works on the binary expansions in integers: a
// product or quotient is formed exactly (in 128 bits), then rounded to 64
// significant bits with ties to even; a sum followed by truncation needs only
// the test whether its rounding reaches the next integer.
#include "plan/plan.hpp"

#include "plan/bound.hpp"

#include <cmath>
#include <utility>

namespace tallisk {

namespace {

// 3 log10(53360), the decimal digits each term adds.
constexpr double digits_per_term = 14.181647462725477;
// log2(10), bits per decimal digit.
constexpr double bits_per_digit = bound_bits_per_digit;
// Share of the terms that goes to the left half of a split.
constexpr double split_ratio = 0.5224;

// An unsigned 128-bit integer, as much of one as the exact path needs.
struct u128 {
  std::uint64_t hi, lo;
};

constexpr u128 wide(std::uint64_t v) { return {0, v}; }

u128 mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
  std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffff)};
}

u128 shl(u128 x, int s) {  // 0 <= s < 128
  if (s == 0) return x;
  if (s >= 64) return {x.lo << (s - 64), 0};
  return {(x.hi << s) | (x.lo >> (64 - s)), x.lo << s};
}

u128 shr(u128 x, int s) {  // 0 <= s < 128
  if (s == 0) return x;
  if (s >= 64) return {0, x.hi >> (s - 64)};
  return {x.hi >> s, (x.lo >> s) | (x.hi << (64 - s))};
}

u128 add(u128 a, u128 b) {
  std::uint64_t lo = a.lo + b.lo;
  return {a.hi + b.hi + (lo < a.lo), lo};
}

u128 sub(u128 a, u128 b) { return {a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo}; }

bool less(u128 a, u128 b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }

bool is_zero(u128 x) { return (x.hi | x.lo) == 0; }

int bit_length(std::uint64_t v) {
  int n = 0;
  for (; v; v >>= 1) n++;
  return n;
}

int bit_length(u128 x) { return x.hi ? 64 + bit_length(x.hi) : bit_length(x.lo); }

// Any of the s lowest bits set.
bool low_bits(u128 x, int s) { return s > 0 && !is_zero(sub(x, shl(shr(x, s), s))); }

// x / d for a divisor below 2^32, long division by 32-bit digits.
u128 divide(u128 x, std::uint32_t d, std::uint32_t &remainder) {
  std::uint64_t digits[4] = {x.hi >> 32, x.hi & 0xffffffff, x.lo >> 32, x.lo & 0xffffffff};
  std::uint64_t r = 0;
  for (std::uint64_t &digit : digits) {
    std::uint64_t cur = (r << 32) | digit;
    digit = cur / d;
    r = cur % d;
  }
  remainder = static_cast<std::uint32_t>(r);
  return {(digits[0] << 32) | digits[1], (digits[2] << 32) | digits[3]};
}

// x (non-zero), followed by further non-zero bits when sticky, rounded to
// `bits` significant bits with ties to even: the result is m 2^shift.
struct rounded {
  std::uint64_t m;
  int shift;
};

rounded round_to(u128 x, bool sticky, int bits) {
  int s = bit_length(x) - bits;
  if (s <= 0) return {x.lo, 0};  // callers pass sticky bits only below a longer x
  std::uint64_t m = shr(x, s).lo;
  bool half = low_bits(shr(x, s - 1), 1);
  bool rest = sticky || low_bits(x, s - 1);
  if (half && (rest || (m & 1))) {
    m++;
    if (bits == 64 ? m == 0 : m == std::uint64_t{1} << bits) {
      m = std::uint64_t{1} << (bits - 1);
      s++;
    }
  }
  return {m, s};
}

// A finite positive double as m 2^e with a 53-bit integer m.
struct binary {
  std::uint64_t m;
  int e;
};

binary expand(double x) {
  int e;
  double f = std::frexp(x, &e);
  return {static_cast<std::uint64_t>(std::ldexp(f, 53)), e - 53};
}

// trunc(RN64(a + RN64(n c))) for a positive double c.
std::uint64_t mul_add_trunc(std::uint64_t n, double c, std::uint64_t a) {
  binary cb = expand(c);
  u128 product = mul(n, cb.m);
  if (is_zero(product)) return a;
  rounded y = round_to(product, false, 64);  // n c rounded: y.m 2^e
  int e = cb.e + y.shift;
  if (e >= 0) return a + (y.m << e);

  int g = -e;  // y has g fraction bits
  std::uint64_t whole = g >= 64 ? 0 : y.m >> g;
  u128 fraction = sub(wide(y.m), shl(wide(whole), g));
  std::uint64_t sum = a + whole;
  if (is_zero(fraction) || sum == 0) return sum;  // a = 0 and y < 1: y is the sum, exactly

  // The sum lies in [sum, sum + 1) with 2^k <= sum; rounded to 64 bits it
  // reaches sum + 1 when 1 - fraction is at most half its last place,
  // 2^(k - 64) (a tie goes to sum + 1, whose significand is even).
  int t = g + (bit_length(sum) - 1) - 64;
  if (t < 0) return sum;
  u128 gap = sub(shl(wide(1), g), fraction);  // (1 - fraction) 2^g
  return less(shl(wide(1), t), gap) ? sum : sum + 1;
}

}  // namespace

std::int64_t ext_terms_exact(std::uint64_t digits) {
  // x = (digits + 3) / (C 2^e) = N 2^-e / C: its integer part f and
  // remainder r, from an estimate in double that is off by at most one.
  std::uint64_t n = digits + 3;
  binary c = expand(digits_per_term);
  u128 scaled = shl(wide(n), -c.e);
  auto f = static_cast<std::uint64_t>(static_cast<double>(n) / digits_per_term);
  while (f > 0 && less(scaled, mul(f, c.m))) f--;
  while (!less(scaled, mul(f + 1, c.m))) f++;
  std::uint64_t r = sub(scaled, mul(f, c.m)).lo;
  if (r == 0 || f == 0) return static_cast<std::int64_t>(f);  // below 1, x is too far from 1 to round up
  // Rounded to 64 bits x reaches f + 1 when (C - r) / C <= 2^(k - 64), 2^k <= f.
  int k = bit_length(f) - 1;
  bool up = !less(wide(c.m), shl(wide(c.m - r), 64 - k));
  return static_cast<std::int64_t>(up ? f + 1 : f);
}

double ext_percent_exact(std::int64_t terms) {
  if (terms <= 0) return 0.0;
  // terms 2^70 / 100 has at least 64 bits for every terms >= 1.
  std::uint32_t remainder;
  u128 q = divide(shl(wide(static_cast<std::uint64_t>(terms)), 70), 100, remainder);
  rounded r64 = round_to(q, remainder != 0, 64);
  rounded r53 = round_to(wide(r64.m), false, 53);
  return std::ldexp(static_cast<double>(r53.m), r64.shift + r53.shift - 70);
}

std::uint64_t ext_precision_exact(std::uint64_t digits) { return mul_add_trunc(digits, bits_per_digit, 16); }

std::uint32_t ext_split_exact(std::uint32_t a, std::uint32_t n) {
  return static_cast<std::uint32_t>(mul_add_trunc(n, split_ratio, a));
}

double ext_progress_step_exact(double progress, double step) {
  if (progress == 0) return step;
  if (step == 0) return progress;
  binary big = expand(progress), small = expand(step);
  if (big.e < small.e) std::swap(big, small);
  int gap = big.e - small.e;
  // A smaller term below 2^-66 of the larger lies under an eighth of the
  // sum's last place: the larger, a double, is the rounded sum.
  if (gap > 66) return progress > step ? progress : step;
  u128 sum = add(shl(wide(big.m), gap), wide(small.m));
  rounded r64 = round_to(sum, false, 64);
  rounded r53 = round_to(wide(r64.m), false, 53);
  return std::ldexp(static_cast<double>(r53.m), small.e + r64.shift + r53.shift);
}

std::int64_t ext_terms_native(std::uint64_t digits) {
  long double count = static_cast<long double>(digits + 3);
  long double q = count / static_cast<long double>(digits_per_term);
  return static_cast<std::int64_t>(q);
}

double ext_percent_native(std::int64_t terms) {
  long double q = static_cast<long double>(terms) / 100.0L;
  return static_cast<double>(q);
}

std::uint64_t ext_precision_native(std::uint64_t digits) {
  long double product = static_cast<long double>(digits) * static_cast<long double>(bits_per_digit);
  long double sum = product + 16.0L;
  return static_cast<std::uint64_t>(sum);
}

namespace {

// The sum stays below 2^33: the signed conversion truncates it as well, in
// fewer instructions.
inline std::uint32_t split_sum(std::uint32_t a, std::uint32_t n) {
  long double product = static_cast<long double>(n) * static_cast<long double>(split_ratio);
  long double sum = static_cast<long double>(a) + product;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(sum));
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with SSE3's fisttp, which truncates without changing the x87
// control word: the change twice a split stalled the pipeline, 1.4% of a
// run of 10M digits on one core.
__attribute__((target("sse3"))) std::uint32_t split_sum_sse3(std::uint32_t a, std::uint32_t n) {
  return split_sum(a, n);
}
const bool has_sse3 = (__builtin_cpu_init(), __builtin_cpu_supports("sse3"));
#endif

}  // namespace

std::uint32_t ext_split_native(std::uint32_t a, std::uint32_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_sse3) return split_sum_sse3(a, n);
#endif
  return split_sum(a, n);
}

double ext_progress_step_native(double progress, double step) {
  long double sum = static_cast<long double>(progress) + static_cast<long double>(step);
  return static_cast<double>(sum);
}

std::int64_t ext_terms(std::uint64_t digits) {
  return ext_native ? ext_terms_native(digits) : ext_terms_exact(digits);
}

double ext_percent(std::int64_t terms) { return ext_native ? ext_percent_native(terms) : ext_percent_exact(terms); }

std::uint64_t ext_precision(std::uint64_t digits) {
  return ext_native ? ext_precision_native(digits) : ext_precision_exact(digits);
}

std::uint32_t ext_split(std::uint32_t a, std::uint32_t n) {
  return ext_native ? ext_split_native(a, n) : ext_split_exact(a, n);
}

double ext_progress_step(double progress, double step) {
  return ext_native ? ext_progress_step_native(progress, step) : ext_progress_step_exact(progress, step);
}

}  // namespace tallisk
