// Upper bounds on small errors.
//
// The error of a run's value of pi is far below what a double can hold: at a
// billion digits it is about 2^-3.3e9.  An ebound keeps such a bound as a
// double significand and a 64-bit binary exponent, and every operation rounds
// its result up, so a formula evaluated on ebounds stays an upper bound of the
// same formula on the exact reals.  There is no subtraction: the error
// formulas are written as sums of non-negative terms.
#pragma once

#include <cstdint>

namespace tallisk {

struct ebound {
  double m = 0;        // 0, or in [0.5, 1)
  std::int64_t e = 0;  // the value is m 2^e

  // x >= 0, rounded up.
  static ebound of(double x);
  // 2^k exactly.
  static ebound pow2(std::int64_t k);
  // 2^l for a real l, rounded up.
  static ebound exp2(double l);

  bool is_zero() const { return m == 0; }
  // log2 of the value, -infinity for 0.
  double log2() const;
  // The value as a double, 0 when it underflows one.
  double to_double() const;
};

ebound operator+(ebound a, ebound b);
ebound operator*(ebound a, ebound b);
// Compares the values.
bool operator<(ebound a, ebound b);

// log2(10) as a double (just below it), and rounded up far enough to cover
// its product with any digit count.
constexpr double bound_bits_per_digit = 3.321928094887362;
constexpr double bound_bits_per_digit_up = bound_bits_per_digit * (1 + 1e-15);

// A bound on |value - pi| in units of the last of `digits` decimal digits,
// 10^-digits: bound 10^digits, rounded up.  The decision and its check
// both weigh the bound so.
inline ebound bound_in_digits(ebound bound, std::uint64_t digits) {
  return bound * ebound::exp2(static_cast<double>(digits) * bound_bits_per_digit_up + 1e-6);
}

// The same in units of the last of `digits` hexadecimal digits, 16^-digits:
// bound 2^(4 digits), exactly.
inline ebound bound_in_hex(ebound bound, std::uint64_t digits) {
  return bound * ebound::pow2(static_cast<std::int64_t>(4 * digits));
}

}  // namespace tallisk
