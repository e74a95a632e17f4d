// pi's digits in GMP's float form, correctly rounded.
//
// GMP's mpf_get_str, and mpf_out_str with it, can miss the rounding of the
// last digit: GMP 6.2.1 writes pi to 597 significant digits ending in ...6694,
// although the digits that follow, 5132..., round it up to ...6941.  So the
// digits are asked for with out_guard_digits more than are printed, from a
// copy wide enough to deliver them all, and rounded here.  The result is right
// unless the value lies within about 10^-8 of a unit of the last digit from a
// rounding boundary.
#pragma once

#include <cstdint>
#include <string>

#include <gmp.h>

namespace tallisk {

constexpr std::uint64_t out_guard_digits = 8;

// x to n >= 1 significant digits, rounded to nearest, written as GMP writes a
// float in base 10: "0.", the digits without trailing zeros, "e", the decimal
// exponent ("-" in front of a negative x, "0" for zero).
std::string out_gmp_form(const mpf_t x, std::uint64_t n);

}  // namespace tallisk
