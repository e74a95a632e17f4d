#include "run/stages.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "float/newton.hpp"
#include "mul/product.hpp"
#include "run/memory.hpp"
#include "series/factor.hpp"
#include "series/series.hpp"
#include "sys/blocks.hpp"
#include "sys/failure.hpp"
#include "sys/faults.hpp"
#include "sys/spill.hpp"
#include "verify/verify.hpp"

namespace tallisk {

namespace {

// After a phase whose products were the largest so far: the engine's room
// goes back, and with threads the freed blocks that the phase's threads
// left all over the heap.
void phase_done(int threads) {
  prod_thread_done();
  if (threads > 1) prod_heap_trim();
}

// The dots and the newline of a series that is not summed here: read from
// its checkpoint, or not needed.
void series_skipped(const bs_plan &plan, bool dots) {
  if (plan.terms <= 0) return;
  bs_meter meter(plan, dots, false);
  meter.skipped(static_cast<std::uint32_t>(plan.terms));
  // The root's combine ends the dots; a single term has none.
  if (dots && plan.terms > 1) {
    std::putchar('\n');
    checked_flush();
  }
}

}  // namespace

void pi_phase_start(run_phase phase, run_progress *progress) {
  blocks_give_back();
  prod_set_phase(run_phase_name(phase));
  progress_enter(progress, phase);
}

pi_stages::pi_stages(std::uint64_t bits, const bs_plan &plan, bool dots, int threads, pi_phases &phases,
                     const pi_budgets &budgets, bool engine_threads, pi_audit *audit, ckpt_store *store,
                     run_progress *progress)
    : bits_(bits), plan_(plan), dots_(dots), threads_(threads), phases_(phases), budgets_(budgets),
      engine_threads_(engine_threads), audit_(audit), store_(store), progress_(progress), began_(clock::now()),
      lap_(began_) {
  // The series' allocator settings, which an earlier run's later phases
  // changed (pi_heap_reuse), and the room those phases left free in the
  // heap given back.
  pi_heap_settings(bits, threads, budgets.keep_blocks);
  prod_heap_trim();
  from_value_ = has("value") && (!audit || (has("root") && has("series")));
  from_quotient_ = !from_value_ && has("quotient") && (!audit || has("series"));
  need_series_ = !(from_value_ || from_quotient_) || audit;
}

bool pi_stages::take_up(const char *piece, const std::vector<ckpt_number> &numbers, ckpt_seconds &seconds) {
  return has(piece) && store_->load(piece, numbers, seconds);
}

void pi_stages::keep(const char *piece, const std::vector<ckpt_number> &numbers, const ckpt_seconds &seconds,
                     const std::vector<std::string> &replaces) {
  if (store_) store_->save(piece, numbers, seconds, replaces);
}

double pi_stages::lap(double pi_phases::*time, pi_disk pi_disks::*disk) {
  auto now = clock::now();
  double seconds = std::chrono::duration<double>(now - lap_).count();
  lap_ = now;
  phases_.*time += seconds;
  if (disk) pi_disk_lap(phases_, phases_.disk.*disk);
  return seconds;
}

void pi_stages::sum_series(bs_sum &sum) {
  progress_enter(progress_, run_phase::sieve);
  fac_sieve table(sieve_bound(plan_.terms), threads_);
  lap(&pi_phases::sieve, &pi_disks::sieve);
  progress_enter(progress_, run_phase::series);
  if (plan_.terms <= 0) {
    // The empty range: the k = 0 term alone.
    mpz_set_ui(sum.p, 1);
    mpz_set_ui(sum.q, 0);
    mpz_set_ui(sum.g, 1);
    return;
  }
  bs_meter meter(plan_, dots_, threads_ > 1, &table, progress_);
  bs_worker worker(plan_, table, meter);
  worker.store = store_;
  bs_call root;
  root.budget = budgets_.series;
  root.threads = threads_;
  root.engine_threads = engine_threads_;
  worker.bs_threads(0, static_cast<std::uint32_t>(plan_.terms), 0, root);
  sum = worker.take_result();
}

void pi_stages::series() {
  prod_set_phase(run_phase_name(run_phase::series));
  root_beside();
  if (!need_series_) return series_skipped(plan_, dots_);
  if (take_up("series", {sum_.p, sum_.q}, series_seconds_)) {
    series_skipped(plan_, dots_);
    if (!from_value_ && !from_quotient_) saved_ = series_seconds_.own;
    return;
  }
  sum_series(sum_);
  if (store_) {
    // Its seconds count those of the ranges that were read.
    auto terms = static_cast<std::uint32_t>(std::max<std::int64_t>(plan_.terms, 0));
    saved_ = store_->loaded_inside(0, terms);
    series_seconds_.own = std::chrono::duration<double>(clock::now() - began_).count() + saved_;
    keep("series", {sum_.p, sum_.q}, series_seconds_, store_->ranges_inside(0, terms));
  }
  // The float phase's products are as large as the top combine's.
  phase_done(threads_);
}

// pi = 53360 P sqrt(640320) / (Q + 13591409 P), the k = 0 term added here;
// each integer goes once it is a float, and the divisor after the division.
void pi_stages::form_inputs() {
  mpf_ptr divisor = result_.value;  // the division's result takes its place
  fault_point(fault_place::series_p, sum_.p);
  fault_point(fault_place::series_q, sum_.q);
  audit_series(sum_);
  mpz_addmul_ui(sum_.q, sum_.p, 13591409);
  mpz_mul_ui(sum_.p, sum_.p, 53360);
  fault_point(fault_place::divisor, sum_.q);
  mpf_set_z(numerator_, sum_.p);
  mpf_set_z(divisor, sum_.q);
  audit_inputs(sum_.p, sum_.q);
  fault_point(fault_place::divisor_float, divisor);
  mpz_realloc2(sum_.p, 0);
  mpz_realloc2(sum_.q, 0);
}

void pi_stages::inputs() {
  // The float phase's numbers are made only now: beside the series they
  // would add to its peak (so is the float that tells their precision).
  prec_ = pi_float_prec(bits_);
  // The Newton steps run up to my_guard_bits above the result's precision.
  scratch_bits_ = prec_ + 2 * my_guard_bits;
  result_ = {big_float(bits_), pi_error(prec_, plan_.terms)};
  numerator_ = big_float(bits_);
  if (need_series_) form_inputs();
  lap(&pi_phases::series, &pi_disks::series);
  // The series' numbers are floats now, each in a block of its own.
  pi_heap_reuse(bits_);
}

void pi_stages::division() {
  mpf_ptr pi = result_.value;
  pi_phase_start(run_phase::division, progress_);
  if (from_quotient_) {
    store_->load("quotient", {pi}, quotient_seconds_);
    saved_ = quotient_seconds_.own + quotient_seconds_.before;
  } else if (!from_value_) {
    my_scratch scratch(scratch_bits_, budgets_.later);
    my_div(scratch, pi, numerator_, pi);
    fault_point(fault_place::quotient, pi);
    quotient_seconds_ = {lap(&pi_phases::division, nullptr), series_seconds_.own};
    keep("quotient", {pi}, quotient_seconds_);
  }
  numerator_ = big_float();  // the division's operand, read no more
  lap(&pi_phases::division, &pi_disks::division);
}

void pi_stages::square_root() {
  if (root_maker_) {
    pi_phase_start(run_phase::square_root, progress_);
    root_beside_done();
    keep("root", {root_}, root_seconds_);
    lap(&pi_phases::square_root, &pi_disks::square_root);
    return;
  }
  root_ = big_float(bits_);
  if (!from_value_ || audit_) {
    pi_phase_start(run_phase::square_root, progress_);
    if (take_up("root", {root_}, root_seconds_)) {
      if (!from_value_) saved_ += root_seconds_.own;
    } else {
      root_seconds_.own = make_root(scratch_bits_);
      keep("root", {root_}, root_seconds_);
    }
  }
  lap(&pi_phases::square_root, &pi_disks::square_root);
}

void pi_stages::last_product() {
  mpf_ptr pi = result_.value;
  pi_phase_start(run_phase::last_product, progress_);
  if (from_value_) {
    store_->load("value", {pi}, value_seconds_);
    saved_ = value_seconds_.own + value_seconds_.before;
  } else {
    if (audit_) {
      if (audit_->root_check) audit_->root_kept = verify_float_residue(root_) == audit_->root_residue;
      // The quotient stays for the value's check, and the product is sealed.
      audit_->quotient = big_float(bits_);
      mpf_swap(audit_->quotient, pi);
      prod_mpf_mul(pi, audit_->quotient, root_, budgets_.later, audit_->value_seal.emplace());
    } else {
      prod_mpf_mul(pi, pi, root_, budgets_.later);
    }
    fault_point(fault_place::value, pi);
    value_seconds_ = {lap(&pi_phases::product, nullptr),
                      quotient_seconds_.own + quotient_seconds_.before + root_seconds_.own};
    keep("value", {pi}, value_seconds_);
  }
  if (audit_) audit_->root = std::move(root_);
  phase_done(threads_);
  lap(&pi_phases::product, &pi_disks::product);
}

pi_value pi_stages::finish() {
  root_beside_done();
  if (store_) store_->seconds_saved = saved_;
  return std::move(result_);
}

void pi_stages::audit_series(const bs_sum &sum) {
  if (!audit_) return;
  series_residue(sum.p, audit_->series.p);
  series_residue(sum.q, audit_->series.q);
}

// The float phase's integers against the series' residues, and the floats
// against the integers; the floats kept for the value's check.
void pi_stages::audit_inputs(mpz_srcptr numerator, mpz_srcptr divisor) {
  if (!audit_) return;
  mpf_srcptr divisor_float = result_.value;
  audit_->inputs_right = verify_inputs(numerator, divisor, audit_->series) && verify_float_of(numerator_, numerator) &&
                         verify_float_of(divisor_float, divisor);
  audit_->numerator = big_float(bits_);
  audit_->divisor = big_float(bits_);
  mpf_set(audit_->numerator, numerator_);
  mpf_set(audit_->divisor, divisor_float);
}

// sqrt(640320) into root_, with the Newton steps' floats of scratch_bits;
// its seconds.
double pi_stages::make_root(mp_bitcnt_t scratch_bits) {
  auto start = clock::now();
  {
    my_scratch scratch(scratch_bits, budgets_.later);
    my_sqrt_ui(scratch, root_, 640320);
  }
  fault_point(fault_place::root, root_);
  return std::chrono::duration<double>(clock::now() - start).count();
}

// Beside the series, where a processor is to spare and the run holds its
// numbers in memory: the root does not depend on the series, and its room,
// taken while the series' numbers are still small, adds only the root to
// the series' peak.  Its check is made there too, and the residue of the
// root it checked tied to the root the last product takes.
void pi_stages::root_beside() {
  if (!audit_) return;
  audit_->root_check.reset();
  if (!audit_->beside || spill_active() || has("root")) return;
  // The Newton steps run up to my_guard_bits above the result's precision.
  mp_bitcnt_t scratch_bits = pi_float_prec(bits_) + 2 * my_guard_bits;
  root_ = big_float(bits_);
  root_maker_.emplace([this, scratch_bits] {
    prod_set_thread_phase(run_phase_name(run_phase::square_root));
    root_seconds_.own = make_root(scratch_bits);
    prod_set_thread_phase(run_phase_name(run_phase::checks));
    audit_->root_check = verify_root(root_, verify_budget(budgets_.later));
    audit_->root_residue = verify_float_residue(root_);
  });
}

void pi_stages::root_beside_done() {
  if (!root_maker_) return;
  root_maker_->join();
  root_maker_.reset();
}

}  // namespace tallisk
