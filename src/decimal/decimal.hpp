// pi's digits, correctly rounded, or the word that they cannot be decided yet.
//
// The value v of a run is a binary float known to lie within a bound of pi.
// Its digits are the exact ones of floor(v 10^n), converted by splitting
// (decimal.cpp), so the conversion itself adds no error.  The last digit is decided only when the interval [v 10^n - bound,
// v 10^n + bound] keeps the rounding boundary, the nearest half-integer, out;
// then every number in it, pi among them, rounds to the same n + 1 digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gmp.h>

#include "plan/bound.hpp"
#include "mul/product.hpp"
#include "sys/alloc.hpp"

namespace tallisk {

struct out_decision {
  bool decided = false;
  number_text text;   // when decided: the number in GMP's float form
  ebound distance;    // how far v 10^n lies from the rounding boundary, in units of 10^-n
};

// v 2^k exactly, into m, for the smallest k (a multiple of 64 from the
// precision on) that makes it an integer; returns k.
mp_bitcnt_t float_to_integer(mpz_ptr m, const mpf_t v);

// For a product wrapped around, w = x y mod (2^m - 1) with 0 <= x < 2^s,
// 0 <= y < 2^p and m >= s: low and error such that x y mod 2^s lies in
// [low, low + error) modulo 2^s.  The bits of x y from m on are added to its
// bottom, so error is 2^(s + p - m) + 1 (2 where nothing wraps).  The
// conversion's low halves on the kept transforms take their products so.
void out_unwrap(mpz_ptr low, mpz_ptr error, mpz_srcptr w, mp_bitcnt_t s, mp_bitcnt_t p, mp_bitcnt_t m);

constexpr std::uint64_t out_leaf_digits = 2000;
// v in [1, 10) to n + 1 significant digits, rounded to nearest, when
// |v - x| <= bound 10^-n decides the rounding for every such x.  The text is
// written as GMP writes a float in base 10: "0.", the digits without trailing
// zeros, "e", the decimal exponent (1, or 2 when the rounding reaches 10).
// `leaf` is the size of the blocks the conversion writes directly; with
// threads > 1 the halves of large blocks are converted at once; `budget` is
// what the products may take (prod_mul).
out_decision out_decide(const mpf_t v, std::uint64_t n, ebound bound, std::uint64_t leaf = out_leaf_digits,
                        int threads = 1, prod_budget budget = {});

// The same in hexadecimal: v to n + 1 significant hexadecimal digits, when
// |v - x| <= bound 16^-n decides the rounding for every such x.  No
// conversion: the digits are v's own bits, four to a digit.  The text is
// written as GMP writes a float in base 16: "0.", the digits in lower case
// without trailing zeros, "@", the exponent (1, or 2 when the rounding
// reaches 16).
out_decision out_decide_hex(const mpf_t v, std::uint64_t n, ebound bound);

// A printed number read back: "0.", the significant digits, "e" (with hex
// "@") and the exponent; ok is false for any other shape.
struct out_form {
  bool ok = false;
  std::string_view digits;
  long exponent = 0;
};
out_form out_read(std::string_view number, bool hex);
// A digit's value in base 10, or with hex 16 (lower case); the base for any
// other character.
constexpr unsigned out_digit(char c, bool hex) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (hex && c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return hex ? 16 : 10;
}

}  // namespace tallisk
