// Checks of a finished run that share nothing with the computation that
// could fail in the same way.
//
// - The binary value, by an independent formula: the Bailey-Borwein-Plouffe
//   series gives hexadecimal digits of pi at a position without the digits
//   before it; they must match the value's own, just above its error bound.
// - The decimal conversion, by residues: the printed digits, read as an
//   integer, must agree modulo a few 61-bit primes with round(v 10^N),
//   formed from the value by a plain product.
// - Known values: for the counts in a table, the SHA-256 of the printed number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gmp.h>

#include "bound.hpp"

namespace tallisk {

// frac(16^d pi) in units of 2^-64, to within 2^-28 of a unit of 2^-32 for
// every d below 2^34 (the sum's truncations, each under one unit, are counted
// in verify.cpp).
std::uint64_t bbp_fraction(std::uint64_t d);

// n hexadecimal digits of pi from position d + 1 after the point (n <= 8).
std::string bbp_hex(std::uint64_t d, int n);

// The position d at which the binary check compares: the largest whose window
// and margin lie above an error bound of `bound` (absolute); -1 when even
// d = 0 does not.
std::int64_t verify_position(ebound bound);

struct check_result {
  bool passed = false;
  bool skipped = false;
  std::string what;  // for the verdict line, e.g. "hex digits 8303355-8303360 by BBP"
};

// The value v against BBP's frac(16^d pi), bbp being bbp_fraction(d).
check_result verify_binary(const mpf_t v, std::int64_t d, std::uint64_t bbp);

// The printed number (GMP's float form, digits + 1 significant digits)
// against the value it was printed from: residues of the digit string and of
// round(v 10^digits).
check_result verify_digits(const mpf_t v, std::uint64_t digits, std::string_view number);

// The same in two steps: the residues of round(v 10^digits), the costly part
// (a product the size of the number), which can run beside the conversion;
// then the digits against them.
struct scaled_residues {
  std::uint64_t r[3] = {0, 0, 0};
};
scaled_residues verify_scale(const mpf_t v, std::uint64_t digits);
check_result verify_digits(const scaled_residues &expected, std::uint64_t digits, std::string_view number);

// The SHA-256 of the printed number against the table of known ones; skipped
// for counts that are not in it.
check_result verify_known(std::uint64_t digits, std::string_view sha256);

// The SHA-256 of a text, in lower-case hexadecimal.
std::string sha256_hex(std::string_view text);

// The verdict: "tallisk: verified: <checks>" or "tallisk: verification
// FAILED: <which>"; passed is false when any check failed.
struct verdict {
  bool passed = true;
  std::string line;
};
verdict verify_verdict(const check_result *checks, int count);

}  // namespace tallisk
