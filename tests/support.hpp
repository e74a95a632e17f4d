// Shared helpers of the tests: running the program as a subprocess, and an
// independent reference for pi's digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gmp.h>
#include <gmpxx.h>

#include "factor.hpp"

struct run_result {
  std::string out;
  std::string err;
  int status;  // exit status, or 128 + signal number
};

// Runs the tallisk binary with the given arguments (argv[1] onwards); its
// standard output goes to stdout_path when one is given, else it is captured.
run_result run_tallisk(const std::vector<std::string> &args, const char *stdout_path = nullptr);

// Pi correctly rounded to digits + 1 significant digits, from MPFR, written
// as GMP writes a float: "0.", the digits without trailing zeros, "e1".
std::string pi_reference(std::uint64_t digits);

// The same for the series' first term alone, 53360 sqrt(640320) / 13591409:
// what a run without terms prints.
std::string first_term_reference(std::uint64_t digits);

// True when pi's digits after the first digits + 1 significant ones lie
// within a millionth of a unit of a rounding boundary (0.4999990 to 0.5000010).
bool pi_near_rounding_boundary(std::uint64_t digits);

// A string that GMP allocated, copied and released.
std::string gmp_string(char *text);

// The decimal text of a big integer.
std::string decimal(const mpz_t z);

// The value a factor list stands for: its prime powers multiplied out.
mpz_class list_value(const tallisk::fac_list *f);
