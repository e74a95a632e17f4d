// Shared helpers of the tests: running the program as a subprocess, and an
// independent reference for pi's digits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmp.h>
#include <gmpxx.h>

#include "series/factor.hpp"

struct run_result {
  std::string out;
  std::string err;
  int status;  // exit status, or 128 + signal number
};

// A path in the tests' temporary folder ($TMPDIR, which CTest points into
// the build folder, else /tmp) for this process: "<tmp>/tallisk-test-<pid>-<tag>".
std::string test_temp(const std::string &tag);
// A fresh folder there, made with mkdtemp from "<tmp>/<prefix>XXXXXX".
std::string test_temp_folder(const std::string &prefix);

// Runs the tallisk binary with the given arguments (argv[1] onwards); its
// standard output goes to stdout_path when one is given, else it is captured.
run_result run_tallisk(const std::vector<std::string> &args, const char *stdout_path = nullptr);
// The same for another program.
run_result run_program(const char *binary, const std::vector<std::string> &args, const char *stdout_path = nullptr);

// The last line of an output, without its newline: pi's digits.
std::string number_line(const std::string &out);

// The output after the host report's lines, its time value masked as T.
std::string mask_time(std::string out);

// Pi correctly rounded to digits + 1 significant digits, from MPFR, written
// as GMP writes a float: "0.", the digits without trailing zeros, "e1".
std::string pi_reference(std::uint64_t digits);
// The same in hexadecimal digits, as GMP writes a float in base 16: "0.",
// the digits in lower case without trailing zeros, "@1".
std::string pi_hex_reference(std::uint64_t digits);

// The first n significant digits of pi, truncated ("31415..."), from MPFR.
std::string pi_digit_string(std::uint64_t n);

// The digit counts N <= limit, for which pi's digits after the first N + 1
// begin 49999, 50000, 99999 or 00000: near a rounding boundary, or where a
// floor off by a hair would change many digits.  `digits` holds pi's first
// limit + 7 significant digits or more.
std::vector<std::uint64_t> pi_hard_counts(const std::string &digits, std::uint64_t limit);

// Pi to N + 1 significant digits in GMP's float form, rounded from `digits`
// (pi's digits, at least N + 2 of them; pi is never exactly half-way).
std::string pi_rounded(const std::string &digits, std::uint64_t n);

// A string that GMP allocated, copied and released.
std::string gmp_string(char *text);

// The decimal text of a big integer.
std::string decimal(const mpz_t z);

// A factor list's prime powers in its order, as (prime, exponent) pairs.
using list_content = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
list_content list_pairs(const tallisk::fac_list *f);

// The same as text: "3^2 5^3 ", each power followed by a blank.
std::string list_text(const tallisk::fac_list *f);

// The value a factor list stands for: its prime powers multiplied out.
mpz_class list_value(const tallisk::fac_list *f);
