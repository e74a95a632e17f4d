// The run's few floating-point formulas: term count, progress step, float
// precision and split point.
//
// Each is fixed to arithmetic with a 64-bit significand, rounding to nearest
// (ties to even) after every operation, and truncation toward zero when the
// result becomes an integer.  The plan, the dots and the shape of the
// recursion therefore follow from the digit count alone, on every platform.
//
// Two implementations give the same results: a native one in long double,
// used where long double is the x87 extended format (x86), and an exact one
// in integers for everywhere else (113-bit long double on AArch64, 53-bit
// with MSVC and on Apple processors).  Both are always compiled, so the tests
// compare them; the build picks one for the ext_ routines.
#pragma once

#include <cfloat>
#include <cstdint>

namespace tallisk {

// Number of series terms for a digit count: (digits + 3) / 14.181647462725477.
// Each term adds 3 log10(53360) = 14.18... digits; the 3 extra digits keep the
// truncated tail of the series below the last printed digit.
std::int64_t ext_terms(std::uint64_t digits);

// One hundredth of the term count, rounded to 64 bits and then to a double.
double ext_percent(std::int64_t terms);

// Float precision request in bits: digits * log2(10) + 16.
std::uint64_t ext_precision(std::uint64_t digits);

// The decimal digit count whose plan gives n hexadecimal digits:
// n log10(16), rounded up from above (log10(16) < 1.2041199827), and one
// more.  Its precision, at least 4n + 16 bits, covers every hexadecimal
// digit and the bits that round the last.
constexpr std::uint64_t ext_hex_plan_digits(std::uint64_t n) {
  __extension__ typedef unsigned __int128 wide;
  return n + static_cast<std::uint64_t>(wide{n} * 2041199827u / 10000000000u) + 2;
}

// Split point of the range (a, a + n]: a + n * 0.5224, truncated, low 32 bits.
std::uint32_t ext_split(std::uint32_t a, std::uint32_t n);

// Next progress mark: progress + step, rounded to 64 bits and then to a
// double.  Both are non-negative.
double ext_progress_step(double progress, double step);

// True when the ext_ routines use the native long double path: where it is
// the x87 format.
constexpr bool ext_native = LDBL_MANT_DIG == 64;

// The two paths.  The native one is exact only where long double has a 64-bit
// significand.
std::int64_t ext_terms_native(std::uint64_t digits);
double ext_percent_native(std::int64_t terms);
std::uint64_t ext_precision_native(std::uint64_t digits);
std::uint32_t ext_split_native(std::uint32_t a, std::uint32_t n);
double ext_progress_step_native(double progress, double step);

std::int64_t ext_terms_exact(std::uint64_t digits);
double ext_percent_exact(std::int64_t terms);
std::uint64_t ext_precision_exact(std::uint64_t digits);
std::uint32_t ext_split_exact(std::uint32_t a, std::uint32_t n);
double ext_progress_step_exact(double progress, double step);

}  // namespace tallisk
