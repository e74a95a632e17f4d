// The run's few floating-point formulas: term count, progress step, float
// precision and split point.
//
// Each is fixed to arithmetic with a 64-bit significand, rounding to nearest
// after every operation, and truncation toward zero when the result becomes an
// integer.  The plan, the dots and the shape of the recursion therefore follow
// from the digit count alone, whatever the platform's double or long double
// would have given.  This is the only file that does floating-point arithmetic
// on the plan; everything else calls these routines.
#pragma once

#include <cstdint>

namespace tallisk {

// Number of series terms for a digit count: (digits + 3) / 14.181647462725477.
// Each term adds 3 log10(53360) = 14.18... digits; the 3 extra digits keep the
// truncated tail of the series below the last printed digit.
std::int64_t ext_terms(std::uint64_t digits);

// One hundredth of the term count, as a double.
double ext_percent(std::int64_t terms);

// Float precision request in bits: digits * log2(10) + 16.
std::uint64_t ext_precision(std::uint64_t digits);

// Split point of the range (a, a + n]: a + n * 0.5224, truncated, low 32 bits.
std::uint32_t ext_split(std::uint32_t a, std::uint32_t n);

// Next progress mark: progress + step, rounded back to a double.
double ext_progress_step(double progress, double step);

}  // namespace tallisk
