// pi's value for a plan, with a proven bound on its error, and the run that
// widens the plan until the last printed digit is decided.
//
// The planned run sums the planned terms and forms pi at the planned
// precision.  Its value is within a bound of pi that adds the series' cut
// (bs_error) to the float phase's roundings (my_div_error, my_sqrt_error and
// the conversions and the last product).  When that interval holds the
// rounding boundary of the last digit, the value cannot tell which way pi
// rounds: the run is done again, silently, for more digits (more terms and a
// higher precision), until it can.  That happens for about one count in a
// thousand (see the man page).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gmp.h>

#include "bound.hpp"
#include "product.hpp"
#include "series.hpp"

namespace tallisk {

// Seconds spent in each phase of the computation, summed over its runs.
struct pi_phases {
  double sieve = 0, series = 0, division = 0, square_root = 0, product = 0, conversion = 0;
};

// Sums the series over the plan and forms pi in `pi`, which this creates with
// `bits` bits or more; the caller clears it.  The leaves report to `meter`.
// With threads > 1 the top of the series is split across that many threads;
// `budget` is what the series' products may take (pi_budget), and the float
// phase's take pi_later_budget of it.  Returns a bound on |pi - value|.
ebound pi_compute(mpf_t pi, std::uint64_t bits, const bs_plan &plan, bs_meter &meter, int threads,
                  pi_phases &phases, prod_budget budget = {});

// What the products of a run for `digits` with `bits` and `threads` may
// take (prod_mul).  FLINT's transforms need several times a product's size,
// so that the largest would raise the run's peak.  Where the heap can be
// read, a ceiling on it decides which products are split, and there is no
// cap: seven tenths of the run's estimated peak less the program's own 4 MB,
// which keeps the whole process's peak (the program, its libraries and the
// heap's free blocks besides) within 1.2 times that of the run on GMP alone.
// With threads the ceiling is pi_thread_heap times that: every thread's
// subtree holds factor lists and stacks of its own, and under the single
// run's ceiling nearly every product of the series would be split.
// Elsewhere the products beyond a quarter of the result's bits are split.
prod_budget pi_budget(std::uint64_t digits, std::uint64_t bits, int threads);
constexpr std::size_t pi_thread_heap = 2;

// What the phases after the series (the float phase and the conversion) may
// take of a threaded run's budget: 1.25 times the single run's ceiling and
// pi_later_extra, instead of twice.  The float phase runs on one thread, but
// its products spread over the engine's threads, and under the single
// ceiling its largest were split (at ten million digits on 16 threads, the
// division took 0.24 s against 0.16 s); with more, the last steps of the
// division and the conversion's first products raised the peak above 1.5
// times the single run's at a hundred million.  One thread: the budget.
prod_budget pi_later_budget(prod_budget budget, int threads);
constexpr std::size_t pi_later_extra = std::size_t{12} << 20;

// The bound that pi_compute returns for `bits` and `terms`, known before the
// run.
ebound pi_bound(std::uint64_t bits, std::int64_t terms);

// A float that clears itself; empty (precision 64, value 0) until filled.
struct pi_value {
  mpf_t f;
  pi_value() { mpf_init2(f, 64); }
  ~pi_value() { mpf_clear(f); }
  pi_value(pi_value &&other) noexcept {
    mpf_init2(f, 64);
    mpf_swap(f, other.f);
  }
  pi_value &operator=(pi_value &&other) noexcept {
    mpf_swap(f, other.f);
    return *this;
  }
};

// The peak memory of a run for `digits` digits, in bytes, from the measured
// trend (11 MB at a million digits, 67 MB at ten million, 706 MB at a
// hundred million): about 7.2 bytes a digit and 4 MB.  With threads > 1 one
// and a half times that: threaded runs peaked at 1.2 to 1.5 times the
// single one at ten and a hundred million digits with 2 to 16 threads.
std::uint64_t pi_memory_estimate(std::uint64_t digits, int threads = 1);

// The most threads a run computes with.  The series' threads split its top
// ranges in halves until each has one; below the 16 ranges of its fourth
// level each further split holds a subtree's stacks, lists and sieve for
// little gain, and the peak grew to 1.8 times the single one with 64
// threads and 3.3 times with 1024.
constexpr int pi_max_threads = 16;

// The threads a run computes with when asked for `threads`: 1 to
// pi_max_threads.
int pi_threads(int threads);

struct pi_result {
  std::string number;  // pi to digits + 1 significant digits, in GMP's float form
  int runs = 0;        // 1, plus one for each wider run
  double seconds = 0;  // the computations' time, not the decisions'
  pi_phases phases;    // the computations' phases and the decisions (conversion)
  pi_value value;      // keep_value: the value the number was printed from
  ebound error;        // keep_value: |value - pi| <= error
};

struct pi_settings {
  bool dots = true;         // the planned run prints its dots
  int threads = 1;          // threads for the series and the conversion
  bool keep_value = false;  // the result holds the value it was printed from
};

// pi correctly rounded, from the plan for `digits` (run_plan).  The wider runs
// print nothing.  `beside`, when given, runs on a thread of its own beside
// each run's conversion, on the value being converted, and is done when
// pi_run returns.
pi_result pi_run(std::uint64_t digits, const pi_settings &settings,
                 const std::function<void(const mpf_t)> &beside = {});

}  // namespace tallisk
