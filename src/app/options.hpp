// The command line: tallisk [--threads N] [--verify] [--json FILE] [--checkpoint DIR]
// [--memory SIZE] [--scratch DIR] [DIGITS], or
// tallisk --help | -h | --version.
//
// The digit count is read as strtoul reads it in base 0, as it always was;
// what cannot be a count (a minus sign before a non-zero value, or a value
// above the largest plan) is refused, and text after the number is ignored
// with a warning, so that "1e6" does not start a one-digit run unnoticed.
// Arguments after the count have no effect; ones that begin with "--" and
// are no option are refused wherever they stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallisk {

constexpr std::uint64_t opt_default_digits = 100;
// The largest count whose term count (715827882) keeps 6b - 1 in 32 bits is
// 10151618677; a thousand digits below it leave room for the wider runs that
// decide a last digit.
constexpr std::uint64_t opt_max_digits = 10151617677;
// The largest count of hexadecimal digits: the one whose plan
// (ext_hex_plan_digits) is the largest decimal count's.
constexpr std::uint64_t opt_max_hex_digits = 8430735991;

// The most runs --repeat takes.
constexpr int opt_max_repeat = 1000;

// The most threads a run may ask for.
constexpr int opt_max_threads = 1024;

struct options {
  enum class action { run, help, version, refuse } what = action::run;
  std::uint64_t digits = opt_default_digits;
  std::string message;  // refuse: the error line; run: a warning, or empty
  bool verify = false;   // check the result (verify.hpp)
  std::string json;      // write the results file here ("-": stderr); "" for none
  int threads = 1;       // threads to compute with; 0: every processor it may run on
  std::string checkpoint;  // save the run's state in this folder and resume from it; "" for none
  std::uint64_t memory = 0;  // the most memory the run may hold, in bytes; 0: what the host has
  std::string scratch;       // the folder of the numbers that do not fit; "": $TMPDIR, else /tmp
  int repeat = 1;            // the same run this many times (--repeat)
  std::string output;        // the number goes to this file; "" or "-": standard output
  bool hex = false;          // the digits are hexadecimal; the count counts them
  enum class progress_mode { automatic, on, off } progress = progress_mode::automatic;  // the progress line
  std::vector<std::string> command;  // the command line as given, for the results file
};

// A size as --memory reads it: decimal digits and an optional K, M, G or T
// (powers of 1024, either case); false for anything else, 0, or a size
// above 2^60.
bool opt_read_size(const char *text, std::uint64_t &bytes);

options opt_parse(int argc, const char *const *argv);

// The texts of --help and --version.
std::string opt_help();
std::string opt_version();

// The compiler, for --version and the results file.
std::string opt_compiler();

}  // namespace tallisk
