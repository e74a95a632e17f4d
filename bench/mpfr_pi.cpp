// MPFR's pi for the benchmark: "compute time = <seconds>" for the span from
// before mpfr_const_pi to the value ready, then pi to DIGITS + 1 significant
// digits.  Usage: mpfr_pi DIGITS
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <mpfr.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mpfr_pi DIGITS\n");
    return 2;
  }
  unsigned long digits = std::strtoul(argv[1], nullptr, 10);
  auto start = std::chrono::steady_clock::now();
  mpfr_t pi;
  mpfr_init2(pi, static_cast<mpfr_prec_t>(digits * 3.321928094887362) + 16);
  mpfr_const_pi(pi, MPFR_RNDN);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("compute time = %.3f\n", elapsed.count());
  mpfr_out_str(stdout, 10, digits + 1, pi, MPFR_RNDN);
  std::putchar('\n');
  mpfr_clear(pi);
  return 0;
}
