// tallisk: pi to N decimal digits.
//
// Read the digit count, print the host report and the plan, and have pi
// computed and its last digit decided (compute.hpp): the planned run prints
// the dots, and the rare wider run that a close rounding needs is silent.  The
// time line covers the computations, not the decision or the printing.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gmp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "checked.hpp"
#include "compute.hpp"
#include "host.hpp"
#include "series.hpp"

namespace tallisk {
namespace {

constexpr std::uint64_t default_digits = 100;
// The largest count whose term count (715827882) keeps 6b - 1 in 32 bits is
// 10151618677; a thousand digits below it leave room for the wider runs that
// decide a last digit.
constexpr std::uint64_t max_digits = 10151617677;

// Reads the digit count the way strtoul does in base 0 (decimal, 0x hex,
// leading 0 octal, blanks and a sign accepted, text without digits is 0), but
// refuses what cannot be a count: a minus sign before a non-zero value, and
// values above max_digits or beyond unsigned long.
bool read_digit_count(const char *text, std::uint64_t &digits) {
  const char *s = text;
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  bool minus = *s == '-';

  errno = 0;
  unsigned long value = std::strtoul(text, nullptr, 0);
  if (errno == ERANGE) return false;
  if (minus && value != 0) return false;
  if (value > max_digits) return false;
  digits = value;
  return true;
}

// The run for a digit count, from the plan line to the last digit.
int run(std::uint64_t digits) {
#if defined(__GLIBC__)
  // The recursion frees and re-creates numbers of the same sizes all the
  // time: keep freed blocks in the heap for reuse rather than handing them
  // back to the kernel, whose fresh pages cost a fault each.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  host_report();
  run_plan(digits);
  std::printf("#terms=%lld, depth=%lld\n", static_cast<long long>(terms),
              static_cast<long long>(depth));
  checked_flush();

  pi_result pi = pi_run(digits, true);

  std::printf("total   time = %6.3f\n", pi.seconds);
  checked_flush();
  std::puts("pi = ");
  pi.number += '\n';
  if (std::fwrite(pi.number.data(), 1, pi.number.size(), stdout) != pi.number.size()) checked_write_error();
  checked_flush();
  return 0;
}

}  // namespace
}  // namespace tallisk

int main(int argc, char **argv) {
  std::uint64_t digits = tallisk::default_digits;
  if (argc > 1 && !tallisk::read_digit_count(argv[1], digits)) {
    std::fprintf(stderr, "tallisk: digit count out of range: %s (allowed 0 to %llu)\n", argv[1],
                 static_cast<unsigned long long>(tallisk::max_digits));
    return 2;
  }
  return tallisk::run(digits);
}
