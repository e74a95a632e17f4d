#include "run/compute.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>

#include "sys/blocks.hpp"
#include "sys/failure.hpp"
#include "sys/checkpoint.hpp"
#include "plan/plan.hpp"
#include "series/factor.hpp"
#include "sys/faults.hpp"
#include "float/newton.hpp"
#include "decimal/decimal.hpp"
#include "mul/product.hpp"
#include "series/series.hpp"
#include "sys/spill.hpp"
#include "verify/verify.hpp"

namespace tallisk {

namespace {

// log2(10), rounded up far enough to cover its product with any digit count.
constexpr double bits_per_digit_up = 3.321928094887362 * (1 + 1e-15);

}  // namespace

// The bound on |value - pi| for a float phase of `prec` bits and `terms`
// terms.
ebound pi_error(mp_bitcnt_t prec, std::int64_t terms) {
  // The float phase: both conversions, the division, the root and the
  // product, each a factor (1 + d); their product is within s + s^2 of 1 for
  // the sum s of the |d| (below 1).  The integers are exact.
  ebound u = my_op_error(prec);
  ebound s = ebound::of(5) * u + my_div_error(prec) + my_sqrt_error(prec);
  ebound float_error = s + s * s;
  // |value - pi| <= pi ((1 + E_s) E_f + E_s) with pi < 3.1416.
  ebound series_error = bs_error(terms);
  return ebound::of(3.1416) * ((ebound::of(1) + series_error) * float_error + series_error);
}

// Seconds since `start`, and `start` moved on to now.
double lap(std::chrono::steady_clock::time_point &start) {
  auto now = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(now - start).count();
  start = now;
  return seconds;
}

// The precision GMP gives a float created with `bits` bits.
mp_bitcnt_t float_prec(std::uint64_t bits) {
  mpf_t probe;
  mpf_init2(probe, bits);
  mp_bitcnt_t prec = mpf_get_prec(probe);
  mpf_clear(probe);
  return prec;
}

// After a phase whose products were the largest so far: the engine's room
// goes back, and with threads the freed blocks that the phase's threads
// left all over the heap.
static void phase_done(int threads) {
  prod_thread_done();
  if (threads > 1) prod_heap_trim();
}

// A phase of the float phase or the conversion starts: its name for the
// checks' messages, and the large blocks the last one kept given back,
// since they would sit beside the heap this one grows.
static void phase_start(const char *name) {
  blocks_give_back();
  prod_set_phase(name);
}

void pi_disk_lap(pi_phases &phases, pi_disk &into) {
  if (!spill_active()) return;
  pi_disk now;
  if (!spill_disk_bytes(now.read, now.written)) return;
  into.read += now.read - phases.disk.seen.read;
  into.written += now.written - phases.disk.seen.written;
  phases.disk.seen = now;
}

ebound pi_bound(std::uint64_t bits, std::int64_t terms) { return pi_error(float_prec(bits), terms); }

// The dots and the newline of a series that is not summed here: read from
// its checkpoint, or not needed.
static void series_skipped(const bs_plan &plan, bool dots) {
  if (plan.terms <= 0) return;
  bs_meter meter(plan, dots, false);
  meter.skipped(static_cast<std::uint32_t>(plan.terms));
  // The root's combine ends the dots; a single term has none.
  if (dots && plan.terms > 1) {
    std::putchar('\n');
    checked_flush();
  }
}

pi_value pi_compute(std::uint64_t bits, const bs_plan &plan, bool dots, int threads, pi_phases &phases,
                    const pi_budgets &budgets, bool engine_threads, pi_audit *audit, ckpt_store *store) {
  auto clock = std::chrono::steady_clock::now();
  auto began = clock;
  // The series' allocator settings, which an earlier run's later phases
  // changed (pi_heap_reuse), and the room those phases left free in the
  // heap given back.
  pi_heap_settings(bits, threads, budgets.keep_blocks);
  prod_heap_trim();
  // What a checkpoint lets this run skip: everything up to the value, or up
  // to the quotient; audited, the checks also need the series' P and Q, and
  // the root, which the value's checkpoint does not hold.
  auto has = [&](const char *piece) { return store && store->has(piece); };
  bool from_value = has("value") && (!audit || (has("root") && has("series")));
  bool from_quotient = !from_value && has("quotient") && (!audit || has("series"));
  bool need_series = !(from_value || from_quotient) || audit;
  ckpt_seconds series_seconds, quotient_seconds, root_seconds, value_seconds;
  double saved = 0;

  bs_sum sum;
  prod_set_phase("the series");
  if (need_series && has("series") && store->load("series", {sum.p, sum.q}, series_seconds)) {
    series_skipped(plan, dots);
    if (!from_value && !from_quotient) saved = series_seconds.own;
  } else if (need_series) {
    fac_sieve table(sieve_bound(plan.terms), threads);
    phases.sieve += lap(clock);
    pi_disk_lap(phases, phases.disk.sieve);
    if (plan.terms <= 0) {
      // The empty range: the k = 0 term alone.
      mpz_set_ui(sum.p, 1);
      mpz_set_ui(sum.q, 0);
      mpz_set_ui(sum.g, 1);
    } else {
      bs_meter meter(plan, dots, threads > 1, &table);
      bs_worker worker(plan, table, meter);
      worker.store = store;
      bs_call root;
      root.budget = budgets.series;
      root.threads = threads;
      root.engine_threads = engine_threads;
      worker.bs_threads(0, static_cast<std::uint32_t>(plan.terms), 0, root);
      sum = worker.take_result();
    }
    if (store) {
      // Its seconds count those of the ranges that were read.
      auto terms = static_cast<std::uint32_t>(std::max<std::int64_t>(plan.terms, 0));
      saved = store->loaded_inside(0, terms);
      series_seconds.own = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() + saved;
      store->save("series", {sum.p, sum.q}, series_seconds, store->ranges_inside(0, terms));
    }
    // The float phase's products are as large as the top combine's.
    phase_done(threads);
  } else {
    series_skipped(plan, dots);
  }

  // The float phase runs on this thread alone (its products on the engine's
  // threads), and sqrt(640320), which does not depend on the series, comes
  // after the division: taken beside the series it would add its room to
  // the series' peak, and beside the division it would share the engine's
  // threads.
  const prod_budget &float_budget = budgets.later;
  mp_bitcnt_t prec = float_prec(bits);
  // The Newton steps run up to my_guard_bits above the result's precision.
  mp_bitcnt_t scratch_bits = prec + 2 * my_guard_bits;
  pi_value result{big_float(bits), pi_error(prec, plan.terms)};
  mpf_ptr pi = result.value;
  {
    // pi = 53360 P sqrt(640320) / (Q + 13591409 P), the k = 0 term added
    // here; each integer goes once it is a float, and the divisor after the
    // division.  Audited, each is checked as it is made, and the floats are
    // kept.
    big_float fp(bits);
    if (need_series) {
      fault_point(fault_place::series_p, sum.p);
      fault_point(fault_place::series_q, sum.q);
      if (audit) {
        series_residue(sum.p, audit->series.p);
        series_residue(sum.q, audit->series.q);
      }
      mpz_addmul_ui(sum.q, sum.p, 13591409);
      mpz_mul_ui(sum.p, sum.p, 53360);
      fault_point(fault_place::divisor, sum.q);
      if (audit) audit->inputs_right = verify_inputs(sum.p, sum.q, audit->series);
      mpf_set_z(fp, sum.p);
      mpf_set_z(pi, sum.q);
      if (audit) {
        audit->inputs_right = audit->inputs_right && verify_float_of(fp, sum.p) && verify_float_of(pi, sum.q);
        audit->numerator = big_float(bits);
        audit->divisor = big_float(bits);
        mpf_set(audit->numerator, fp);
        mpf_set(audit->divisor, pi);
      }
      fault_point(fault_place::divisor_float, pi);
      mpz_realloc2(sum.p, 0);
      mpz_realloc2(sum.q, 0);
    }
    phases.series += lap(clock);
    pi_disk_lap(phases, phases.disk.series);
    // The series' numbers are floats now, each in a block of its own.
    pi_heap_reuse(bits);
    phase_start("the division");
    if (from_value) {
    } else if (from_quotient) {
      store->load("quotient", {pi}, quotient_seconds);
      saved = quotient_seconds.own + quotient_seconds.before;
    } else {
      my_scratch scratch(scratch_bits, float_budget);
      my_div(scratch, pi, fp, pi);
      fault_point(fault_place::quotient, pi);
      quotient_seconds = {lap(clock), series_seconds.own};
      phases.division += quotient_seconds.own;
      if (store) store->save("quotient", {pi}, quotient_seconds);
    }
  }
  phases.division += lap(clock);
  pi_disk_lap(phases, phases.disk.division);
  big_float root(bits);
  if (!from_value || audit) {
    phase_start("the square root");
    if (has("root")) {
      store->load("root", {root}, root_seconds);
      if (!from_value) saved += root_seconds.own;
    } else {
      my_scratch scratch(scratch_bits, float_budget);
      my_sqrt_ui(scratch, root, 640320);
      fault_point(fault_place::root, root);
      root_seconds.own = lap(clock);
      phases.square_root += root_seconds.own;
      if (store) store->save("root", {root}, root_seconds);
    }
  }
  phases.square_root += lap(clock);
  pi_disk_lap(phases, phases.disk.square_root);
  phase_start("the last product");
  if (from_value) {
    store->load("value", {pi}, value_seconds);
    saved = value_seconds.own + value_seconds.before;
  } else {
    if (audit) {
      // The quotient stays for the value's check, and the product is sealed.
      audit->quotient = big_float(bits);
      mpf_swap(audit->quotient, pi);
      prod_mpf_mul(pi, audit->quotient, root, float_budget, audit->value_seal.emplace());
    } else {
      prod_mpf_mul(pi, pi, root, float_budget);
    }
    fault_point(fault_place::value, pi);
    value_seconds = {lap(clock), quotient_seconds.own + quotient_seconds.before + root_seconds.own};
    phases.product += value_seconds.own;
    if (store) store->save("value", {pi}, value_seconds);
  }
  if (audit) audit->root = std::move(root);
  phase_done(threads);
  phases.product += lap(clock);
  pi_disk_lap(phases, phases.disk.product);
  if (store) store->seconds_saved = saved;
  return result;
}

pi_result pi_run(std::uint64_t digits, const pi_settings &settings,
                 const std::function<void(mpf_srcptr, const prod_budget &)> &before_conversion) {
  using clock = std::chrono::steady_clock;
  pi_result result;
  std::uint64_t extra = 0;
  bs_plan plan = run_plan(digits);
  bool dots = settings.dots;
  int threads = pi_threads(settings.threads);

  // The largest products, above all the float phase's, which has no other
  // parallel work, also use FLINT's threads.
  bool engine_threads = prod_set_threads(threads);
  for (;;) {
    auto start = clock::now();
    std::uint64_t bits = ext_precision(digits + extra);
    pi_budgets budgets = pi_memory_plan(digits + extra, bits, threads, settings.memory);
    result.later = budgets.later;
    result.terms = plan.terms;
    // The planned run keeps its checkpoints; a wider one, rare and silent,
    // keeps none: interrupted, it starts again from the planned value's.
    pi_value computed = pi_compute(bits, plan, dots, threads, result.phases, budgets, engine_threads, settings.audit,
                                   result.runs == 0 ? settings.checkpoint : nullptr);
    mpf_srcptr pi = computed.value;
    result.seconds += std::chrono::duration<double>(clock::now() - start).count();
    result.runs++;
    if (before_conversion) before_conversion(pi, budgets.later);
    start = clock::now();

    // The bound in units of the last digit, 10^-digits.
    ebound units = computed.error * ebound::exp2(static_cast<double>(digits) * bits_per_digit_up + 1e-6);
    phase_start("the conversion");
    out_decision decision = out_decide(pi, digits, units, out_leaf_digits, threads, budgets.conversion);
    prod_thread_done();
    result.phases.conversion += std::chrono::duration<double>(clock::now() - start).count();
    pi_disk_lap(result.phases, result.phases.disk.conversion);
    if (decision.decided) {
      prod_engine_done();
      result.number = std::move(decision.text);
      if (settings.keep_value) {
        result.value = std::move(computed.value);
        result.error = computed.error;
      }
      return result;
    }
    // The bound must come below the distance: widen by the decimal digits
    // that were missing, a margin of 8, and at least twice the last widening.
    double missing = decision.distance.is_zero() ? 40 : (units.log2() - decision.distance.log2()) / 3.321928094887362;
    std::uint64_t need = static_cast<std::uint64_t>(std::ceil(std::fmax(missing, 0))) + 8;
    extra = std::max(need, 2 * extra);
    if (ext_terms(digits + extra) > bs_max_terms)
      throw run_error("tallisk: the last digit cannot be decided within the largest plan");
    // The wider runs are silent.
    dots = false;
    plan = run_plan(digits + extra);
  }
}

}  // namespace tallisk
