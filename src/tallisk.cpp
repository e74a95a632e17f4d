// tallisk: pi to N decimal digits.
//
// Read the digit count, print the host report and the plan, and have pi
// computed and its last digit decided (compute.hpp): the planned run prints
// the dots, and the rare wider run that a close rounding needs is silent.  The
// time line covers the computations, not the decision or the printing.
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
#include "options.hpp"
#include "series.hpp"

namespace tallisk {
namespace {

// The run for a digit count, from the plan line to the last digit.
int run(std::uint64_t digits) {
#if defined(__GLIBC__)
  // The recursion frees and re-creates numbers of the same sizes all the
  // time: keep freed blocks in the heap for reuse rather than handing them
  // back to the kernel, whose fresh pages cost a fault each.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  checked_gmp_memory();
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
  using tallisk::options;
  options o = tallisk::opt_parse(argc, argv);
  switch (o.what) {
    case options::action::help:
      std::fputs(tallisk::opt_help().c_str(), stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case options::action::version:
      std::fputs(tallisk::opt_version().c_str(), stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case options::action::refuse:
      std::fprintf(stderr, "%s\n", o.message.c_str());
      return 2;
    case options::action::run:
      break;
  }
  if (!o.message.empty()) std::fprintf(stderr, "%s\n", o.message.c_str());
  // A run that may not fit is worth a word before it starts, not an end
  // after minutes of work.
  std::uint64_t need = tallisk::pi_memory_estimate(o.digits), have = tallisk::host_memory_available();
  if (have != 0 && need > have)
    std::fprintf(stderr, "tallisk: warning: %llu digits need about %llu MB of memory; %llu MB are available\n",
                 static_cast<unsigned long long>(o.digits), static_cast<unsigned long long>(need >> 20),
                 static_cast<unsigned long long>(have >> 20));
  return tallisk::run(o.digits);
}
