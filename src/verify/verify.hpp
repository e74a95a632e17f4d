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
// - The series: P and Q of the whole sum modulo two 61-bit primes against
//   the terms evaluated again in word arithmetic, one after the other.
// - The float phase: its inputs against the series' residues, and residuals
//   of its results against the error bound, each from products of its own.
// - The decision of the last digit: the rounding boundary lies farther from
//   the value than the bound.
// - The output: the bytes as they were written, and read back from a file.
// (The products themselves are checked as they are made: prod_set_checking.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmp.h>

#include "plan/bound.hpp"
#include "sys/numbers.hpp"
#include "mul/product.hpp"

namespace tallisk {

// frac(16^d pi) in units of 2^-64, to within 2^-28 of a unit of 2^-32 for
// every d below 2^34 (the sum's truncations, each under one unit, are counted
// in verify.cpp).
// Shared out among `workers` threads (this one and workers - 1 more); the
// terms from `wide_from` on take the 64-bit arithmetic that larger moduli
// need, and `lanes` caps the vector width of the 32-bit terms (tests of
// them; the sum is the same).
enum class bbp_lanes { widest, avx2, words };
std::uint64_t bbp_fraction(std::uint64_t d, int workers = 1, std::uint64_t wide_from = ~std::uint64_t{0},
                           bbp_lanes lanes = bbp_lanes::widest);

// The sum's terms k in [lo, hi) alone (k <= d), combined as bbp_fraction
// combines them: a test of the lanes at any k.
std::uint64_t bbp_part(std::uint64_t d, std::uint64_t lo, std::uint64_t hi, bbp_lanes lanes);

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
// round(v 10^digits), or with hex of the hexadecimal digits and of
// round(v 16^digits).
check_result verify_digits(const mpf_t v, std::uint64_t digits, std::string_view number, bool hex = false);

// The same in two steps: the residues of round(v 10^digits), the costly part
// (a product the size of the number), which can run beside the conversion;
// then the digits against them.  `budget` is what its products may take.
struct scaled_residues {
  std::uint64_t r[3] = {0, 0, 0};
  ebound distance;  // from v 10^digits to the rounding boundary (from below)
};
scaled_residues verify_scale(const mpf_t v, std::uint64_t digits, const prod_budget &budget, bool hex = false);
check_result verify_digits(const scaled_residues &expected, std::uint64_t digits, std::string_view number,
                           bool hex = false);

// The SHA-256 of the printed number against the table of known ones; skipped
// for counts that are not in it.
check_result verify_known(std::uint64_t digits, std::string_view sha256);

// The primes of the series' check.
constexpr std::uint64_t series_primes[2] = {2305843009213693951u, 2305843009212694027u};
struct series_residues {
  std::uint64_t p[2] = {0, 0}, q[2] = {0, 0};
};
// x modulo the series' primes.
void series_residue(mpz_srcptr x, std::uint64_t (&out)[2]);
// P and Q of the series' first `terms` terms modulo the primes, term by
// term: P' = prod p(k), Q' = Q' p(k) + G' a(k) g(k), G' = G' g(k).
series_residues series_terms(std::int64_t terms);
// The series' result against them.  The factors that the combines removed
// divide P and Q alike, so Q P' = Q' P is compared.
check_result verify_series(const series_residues &computed, const series_residues &terms);

// What a run keeps for the checks of its float phase, whose inputs and
// root are otherwise gone when it is done (pi_settings::audit): P and Q of
// the series modulo the series' primes, whether the integers 53360 P and
// Q + 13591409 P agree with them and their floats hold their top limbs, and
// copies of the division's operands and the root.
struct pi_audit {
  series_residues series;
  bool inputs_right = true;
  big_float numerator, divisor;  // 53360 P and Q + 13591409 P, as the division took them
  big_float root;                // sqrt(640320), as the last product took it
  // Where a processor is to spare beside the run (`beside`), the root is
  // made and checked beside the series: its check, and the residue of the
  // root it checked, which the last product's operand must still have.
  bool beside = false;
  std::optional<check_result> root_check;
  std::uint64_t root_residue = 0;
  bool root_kept = true;  // the last product took the checked root
  // The quotient n / d as the last product took it, and that product's
  // seal: kept when the value was computed here, not read from a
  // checkpoint.
  big_float quotient;
  std::optional<prod_seal> value_seal;
};

// The float phase's integers against the series' residues: n = 53360 P and
// d = Q + 13591409 P.
bool verify_inputs(mpz_srcptr n, mpz_srcptr d, const series_residues &series);
// Whether the float f holds the top limbs of the integer x (mpf_set_z).
bool verify_float_of(mpf_srcptr f, mpz_srcptr x);
// The verdict's checks of those inputs, and of the products (prod_checks).
check_result verify_inputs(const pi_audit &audit);
check_result verify_products(const prod_check_counts &counts);

// The residuals of the float phase: root^2 against 640320, and
// v (Q + 13591409 P) against 53360 P root, within what the error analysis
// allows the square root, the division and the last product, and the
// check's own roundings.  The residuals come from products of the check's
// own at a precision above the value's.  When the last product was sealed,
// v = x root is its seal, and the value's residual is the quotient's,
// x (Q + 13591409 P) against 53360 P: one product instead of two.
// Their products run under verify_budget of the run's budget.
prod_budget verify_budget(prod_budget run);
check_result verify_root(mpf_srcptr root, const prod_budget &budget);
// The root as the last product took it: its check made beside the series,
// or made now.
check_result verify_root(const pi_audit &audit, const prod_budget &budget);
// The residue that ties a number as checked to the number as the last
// product takes it: that of its limbs modulo 2^61 - 1.
std::uint64_t verify_float_residue(mpf_srcptr x);
check_result verify_value(mpf_srcptr v, const pi_audit &audit, const prod_budget &budget);

// The value v with |v - pi| <= bound is printed to `digits` digits: the
// rounding boundary must lie farther from v 10^digits than bound 10^digits,
// from the scaled value's own product (verify_scale).
check_result verify_decision(const scaled_residues &scaled, ebound bound, std::uint64_t digits, bool hex = false);

// The positions of the BBP checks for a bound: near the start, in the
// middle, and at the end (verify_position); fewer when they coincide.  For
// a number of `hex_digits` hexadecimal digits (when given) the end is that
// of its last digits (verify_hex_end).
std::vector<std::int64_t> verify_positions(ebound bound, std::optional<std::uint64_t> hex_digits = {});
// The position at which BBP's digits hold the last of n hexadecimal digits.
std::int64_t verify_hex_position(std::uint64_t n);
// The printed hexadecimal number's last digits against BBP's, rounded the
// same way: bbp is bbp_fraction(d) for d = verify_hex_position(digits).
check_result verify_hex_end(std::string_view number, std::uint64_t digits, std::uint64_t bbp);
// The value against the fractions at those positions.
check_result verify_binary(const mpf_t v, const std::vector<std::int64_t> &positions,
                           const std::vector<std::uint64_t> &fractions);

// The bytes of the number that reached standard output: `written` the
// SHA-256 of the bytes as they were handed to it, `read_back` that of the
// bytes read back from it when it is a regular file ("" when not), against
// that of the number that was checked.
check_result verify_output(std::string_view number_sha256, std::string_view written, std::string_view read_back);


// The verdict: "tallisk: verified: <checks>" or "tallisk: verification
// FAILED: <which>"; passed is false when any check failed.
struct verdict {
  bool passed = true;
  std::string line;
};
verdict verify_verdict(const check_result *checks, int count);

}  // namespace tallisk
