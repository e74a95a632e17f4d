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

#include "plan/bound.hpp"
#include "run/memory.hpp"
#include "sys/alloc.hpp"
#include "sys/numbers.hpp"
#include "sys/progress.hpp"
#include "mul/product.hpp"
#include "series/series.hpp"

namespace tallisk {

struct pi_audit;    // verify.hpp
class ckpt_store;  // checkpoint.hpp

// Bytes read from and written to disk.
struct pi_disk {
  std::uint64_t read = 0, written = 0;
};

// Seconds spent in each phase of the computation, summed over its runs, and
// with the numbers on disk (spill.hpp) the disk traffic of each.
struct pi_disks {
  pi_disk sieve, series, division, square_root, product, conversion;
  pi_disk seen;  // the process's counts at the last lap
};
struct pi_phases {
  double sieve = 0, series = 0, division = 0, square_root = 0, product = 0, conversion = 0;
  pi_disks disk;
};

// The disk traffic since the last lap of `phases`, into `into`, when the
// numbers are on disk and the platform tells.
void pi_disk_lap(pi_phases &phases, pi_disk &into);

// pi's value from a plan, and a bound on |value - pi|.
struct pi_value {
  big_float value;
  ebound error;
};

// Sums the series over the plan and forms pi with `bits` bits or more,
// printing the plan's dots when `dots` is set.  With threads > 1 the top of the series is split
// across that many threads; `budgets` is what the products of the series and
// of the float phase may take (pi_memory_plan); `engine_threads` says that
// the engine's own threads take each large product (prod_set_threads).
// With `audit`, the run keeps there what --verify's checks of the float
// phase read, and checks its inputs as they are made.  With `store`, the
// run takes up what is saved there and saves what it finishes
// (checkpoint.hpp).
pi_value pi_compute(std::uint64_t bits, const bs_plan &plan, bool dots, int threads, pi_phases &phases,
                    const pi_budgets &budgets = {}, bool engine_threads = false, pi_audit *audit = nullptr,
                    ckpt_store *store = nullptr, run_progress *progress = nullptr);

// The bound that pi_compute returns for `bits` and `terms`, known before the
// run.
ebound pi_bound(std::uint64_t bits, std::int64_t terms);

struct pi_result {
  number_text number;  // pi to digits + 1 significant digits, in GMP's float form (base 10 or 16)
  int runs = 0;        // 1, plus one for each wider run
  std::int64_t terms = 0;  // the last run's terms
  double seconds = 0;  // the computations' time, not the decisions'
  pi_phases phases;    // the computations' phases and the decisions (conversion)
  big_float value;     // keep_value: the value the number was printed from
  ebound error;        // keep_value: |value - pi| <= error
  prod_budget later;   // what the last run's products after its series could take
};

struct pi_settings {
  bool dots = true;         // the planned run prints its dots
  int threads = 1;          // threads for the series and the conversion
  bool keep_value = false;  // the result holds the value it was printed from
  std::uint64_t memory = 0; // what the run may hold, in bytes; 0 where unknown
  pi_audit *audit = nullptr; // the last run's, for --verify (pi_compute)
  ckpt_store *checkpoint = nullptr; // the planned run's checkpoints (pi_compute)
  bool hex = false;         // the digits are hexadecimal (out_decide_hex)
  run_progress *progress = nullptr;  // the planned run's phases and terms, for the progress line
};

// The decimal digit count whose plan a run of `digits` digits takes:
// digits itself, or with hex the one that covers them (ext_hex_plan_digits).
std::uint64_t pi_plan_digits(std::uint64_t digits, bool hex);

// pi correctly rounded, from the plan for `digits` (run_plan), in decimal or
// with settings.hex in hexadecimal digits.  The wider runs
// print nothing.  `before_conversion`, when given, runs on this thread on
// each run's value before it is converted, with the budget of the run's
// last phases; its time counts in no phase.
pi_result pi_run(std::uint64_t digits, const pi_settings &settings,
                 const std::function<void(mpf_srcptr, const prod_budget &)> &before_conversion = {});

}  // namespace tallisk
