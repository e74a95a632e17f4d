// The stages of a run, in order: the sieve and the series, the float
// phase's inputs, the division, the square root and the last product.
//
// Each stage's arithmetic is its own function; what every stage needs
// besides is done around it, in one place: take its checkpoint piece up
// instead of computing it, or compute it and save its piece; time it and
// count its disk traffic; let the fault-injection tests' hook spoil its
// result; keep for --verify what its checks read.  pi_compute (compute.cpp)
// runs the stages in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gmp.h>

#include "mul/threads.hpp"
#include "run/compute.hpp"
#include "sys/progress.hpp"
#include "sys/checkpoint.hpp"

namespace tallisk {

// The bound on |value - pi| for a float phase of `prec` bits and `terms`
// terms; the precision GMP gives a float made with `bits` bits.
ebound pi_error(mp_bitcnt_t prec, std::int64_t terms);
mp_bitcnt_t pi_float_prec(std::uint64_t bits);

// A phase of the float phase or the conversion starts: its name for the
// checks' messages, its start on the progress line (`progress`, when
// given), and the large blocks the last one kept given back, since they
// would sit beside the heap this one grows.
void pi_phase_start(run_phase phase, run_progress *progress);

class pi_stages {
 public:
  pi_stages(std::uint64_t bits, const bs_plan &plan, bool dots, int threads, pi_phases &phases,
            const pi_budgets &budgets, bool engine_threads, pi_audit *audit, ckpt_store *store,
            run_progress *progress = nullptr);

  void series();        // P and Q of the whole series
  void inputs();        // the float phase's numerator 53360 P and divisor Q + 13591409 P
  void division();      // the quotient: numerator / divisor
  void square_root();   // sqrt(640320)
  void last_product();  // the value: quotient times root
  pi_value finish();    // the value with its bound

 private:
  using clock = std::chrono::steady_clock;

  // The stages' arithmetic.
  void sum_series(bs_sum &sum);
  double make_root(mp_bitcnt_t scratch_bits);
  void form_inputs();

  // What a checkpoint lets this run skip: everything up to the value, or up
  // to the quotient; audited, the checks also need the series' P and Q, and
  // the root, which the value's piece does not hold.
  bool has(const char *piece) const { return store_ && store_->has(piece); }
  // The piece taken up into `numbers`: false when there is none to take.
  bool take_up(const char *piece, const std::vector<ckpt_number> &numbers, ckpt_seconds &seconds);
  // The piece saved, where there is a store.
  void keep(const char *piece, const std::vector<ckpt_number> &numbers, const ckpt_seconds &seconds,
            const std::vector<std::string> &replaces = {});
  // The time since the last lap, and the disk traffic, into a phase's.
  double lap(double pi_phases::*time, pi_disk pi_disks::*disk);

  // What --verify's checks read, kept as the stages make it.
  void audit_series(const bs_sum &sum);
  void audit_inputs(mpz_srcptr numerator, mpz_srcptr divisor);
  // sqrt(640320) and its check, on a thread of their own beside the series
  // (pi_audit::beside), and the wait for them.
  void root_beside();
  void root_beside_done();

  std::uint64_t bits_;
  const bs_plan &plan_;
  bool dots_;
  int threads_;
  pi_phases &phases_;
  const pi_budgets &budgets_;
  bool engine_threads_;
  pi_audit *audit_;
  ckpt_store *store_;
  run_progress *progress_;

  clock::time_point began_, lap_;
  mp_bitcnt_t prec_ = 0, scratch_bits_ = 0;
  bool from_value_, from_quotient_, need_series_;
  ckpt_seconds series_seconds_, quotient_seconds_, root_seconds_, value_seconds_;
  double saved_ = 0;

  bs_sum sum_;
  big_float numerator_;
  pi_value result_;
  big_float root_;
  // Last, so that it is joined before the numbers it writes go.
  std::optional<task_thread> root_maker_;
};

}  // namespace tallisk
