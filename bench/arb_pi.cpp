// Arb's pi for the benchmark, on one thread unless told: "compute time = <seconds>" for
// the span from before arb_const_pi to the value ready, then pi to
// DIGITS + 1 significant digits.  Usage: arb_pi DIGITS [THREADS]
//
// Built twice: against Debian's Arb (FLINT 2.9), and with ARB_IN_FLINT against
// FLINT 3, where Arb is part of FLINT.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#if ARB_IN_FLINT
#include <flint/arb.h>
#else
#include <arb.h>
#endif

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: arb_pi DIGITS [THREADS]\n");
    return 2;
  }
  unsigned long digits = std::strtoul(argv[1], nullptr, 10);
  flint_set_num_threads(argc == 3 ? std::atoi(argv[2]) : 1);
  auto start = std::chrono::steady_clock::now();
  arb_t pi;
  arb_init(pi);
  arb_const_pi(pi, static_cast<slong>(digits * 3.321928094887362) + 16);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("compute time = %.3f\n", elapsed.count());
  char *text = arb_get_str(pi, digits + 1, ARB_STR_NO_RADIUS);
  std::puts(text);
  flint_free(text);
  arb_clear(pi);
  flint_cleanup();
  return 0;
}
