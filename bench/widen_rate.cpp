// How often a run needs the wider run that decides its last digit:
// widen_rate FIRST LAST [STEP] runs every STEP-th count from FIRST to LAST
// and prints the counts that widened and the rate.
#include <cstdio>
#include <cstdlib>

#include "run/compute.hpp"
#include "series/series.hpp"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: widen_rate FIRST LAST [STEP]\n");
    return 2;
  }
  unsigned long long first = std::strtoull(argv[1], nullptr, 10);
  unsigned long long last = std::strtoull(argv[2], nullptr, 10);
  unsigned long long step = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  unsigned long long runs = 0, widened = 0;
  for (unsigned long long n = first; n <= last; n += step) {
    tallisk::pi_result r = tallisk::pi_run(n, {.dots = false});
    runs++;
    if (r.runs > 1) {
      widened++;
      std::printf("%llu: %d runs\n", n, r.runs);
    }
  }
  std::printf("%llu of %llu counts widened (%.3f%%)\n", widened, runs, 100.0 * widened / runs);
  return 0;
}
