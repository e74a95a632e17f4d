// On x86-64 `long double` is the x87 extended format: a 64-bit significand
// with rounding to nearest, exactly the arithmetic the formulas are defined
// in.  Every intermediate is stored in a named long double so that each
// operation is rounded once, as written.
#include "extended.hpp"

#include <cfloat>

namespace tallisk {

static_assert(LDBL_MANT_DIG == 64, "the run's formulas need a 64-bit long double significand");

namespace {
// 3 log10(53360), the decimal digits each term adds.
constexpr double digits_per_term = 14.181647462725477;
// log2(10), bits per decimal digit.
constexpr double bits_per_digit = 3.321928094887362;
// Share of the terms that goes to the left half of a split.
constexpr double split_ratio = 0.5224;
}  // namespace

std::int64_t ext_terms(std::uint64_t digits) {
  long double count = static_cast<long double>(digits + 3);
  long double q = count / static_cast<long double>(digits_per_term);
  return static_cast<std::int64_t>(q);
}

double ext_percent(std::int64_t terms) {
  long double q = static_cast<long double>(terms) / 100.0L;
  return static_cast<double>(q);
}

std::uint64_t ext_precision(std::uint64_t digits) {
  long double product = static_cast<long double>(digits) * static_cast<long double>(bits_per_digit);
  long double sum = product + 16.0L;
  return static_cast<std::uint64_t>(sum);
}

std::uint32_t ext_split(std::uint32_t a, std::uint32_t n) {
  long double product = static_cast<long double>(n) * static_cast<long double>(split_ratio);
  long double sum = static_cast<long double>(a) + product;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum));
}

double ext_progress_step(double progress, double step) {
  long double sum = static_cast<long double>(progress) + static_cast<long double>(step);
  return static_cast<double>(sum);
}

}  // namespace tallisk
