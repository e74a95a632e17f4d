// The program as a user runs it: whole output for the argument forms, the
// refused counts, a failing standard output, and the digits against MPFR.
#include <gtest/gtest.h>

#include <regex>

#include "support.hpp"

namespace {

// The output after the host report's lines, its time value masked.
std::string mask_time(std::string out) {
  for (const char *host_line : {"Processor Name: ", "Processor Speed: ", "Number of processors: "})
    if (out.rfind(host_line, 0) == 0) out.erase(0, out.find('\n') + 1);
  static const std::regex time_value("total   time = [ 0-9.]{6,}\n");
  return std::regex_replace(out, time_value, "total   time = T\n");
}

// The last line: pi's digits.
std::string number_line(const std::string &out) {
  std::size_t end = out.size() - (out.empty() || out.back() != '\n' ? 0 : 1);
  std::size_t begin = out.rfind('\n', end - 1);
  return out.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1);
}

struct output_case {
  std::vector<std::string> args;
  std::string plan;  // the plan line
  int dots;
  std::uint64_t digits;
  const char *why;
};

TEST(Program, OutputForEachArgumentForm) {
  const output_case cases[] = {
      {{}, "#terms=7, depth=4", 7, 100, "no argument: 100 digits"},
      {{"0"}, "#terms=0, depth=2", 0, 0, "no terms: the k = 0 term alone, no dots"},
      {{"11"}, "#terms=0, depth=2", 0, 11, "last count without terms"},
      {{"12"}, "#terms=1, depth=2", 1, 12, "first count with a term"},
      {{"14"}, "#terms=1, depth=2", 1, 14, "one leaf: a dot and no newline"},
      {{"15"}, "#terms=1, depth=2", 1, 15, "one leaf"},
      {{"26"}, "#terms=2, depth=2", 2, 26, "two leaves: dots and a newline"},
      {{"0x64"}, "#terms=7, depth=4", 7, 100, "hexadecimal"},
      {{"010"}, "#terms=0, depth=2", 0, 8, "octal"},
      {{"abc"}, "#terms=0, depth=2", 0, 0, "no digits reads as 0"},
      {{"-0"}, "#terms=0, depth=2", 0, 0, "minus zero is zero"},
      {{"  +100"}, "#terms=7, depth=4", 7, 100, "blanks and a plus sign"},
      {{"100", "junk"}, "#terms=7, depth=4", 7, 100, "a second argument changes nothing"},
  };
  for (const output_case &c : cases) {
    SCOPED_TRACE(c.why);
    run_result run = run_tallisk(c.args);
    std::string number = c.plan == "#terms=0, depth=2" ? first_term_reference(c.digits)
                                                        : pi_reference(c.digits);
    std::string expected = c.plan + "\n" + std::string(c.dots, '.') + (c.dots > 1 ? "\n" : "") +
                           "total   time = T\npi = \n" + number + "\n";
    EXPECT_EQ(mask_time(run.out), expected);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

TEST(Program, RefusesCountsOutOfRange) {
  for (const char *arg : {"-5", " -1", "10151618678", "99999999999999999999999", "0x1000000000000000000"}) {
    SCOPED_TRACE(arg);
    run_result run = run_tallisk({arg});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("tallisk: digit count out of range: ") + arg +
                           " (allowed 0 to 10151618677)\n");
  }
}

TEST(Program, FullDiskIsAnError) {
  run_result run = run_tallisk({"100"}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tallisk: write error: No space left on device\n");
}

TEST(Program, DigitsAgreeWithMpfr) {
  // 14, 99, 141 and 1432 once ended wrong when the series was cut a term
  // too early; 32 rounds to a trailing zero, which GMP drops.
  for (std::uint64_t digits : {1, 13, 14, 27, 32, 99, 100, 141, 1000, 1432, 10000, 1000000}) {
    SCOPED_TRACE(digits);
    run_result run = run_tallisk({std::to_string(digits)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(number_line(run.out), pi_reference(digits));
  }
  // The reference itself, spelled out for one count.
  EXPECT_EQ(number_line(run_tallisk({"14"}).out), "0.314159265358979e1");
}

}  // namespace
