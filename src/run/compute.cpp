#include "run/compute.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "decimal/decimal.hpp"
#include "float/newton.hpp"
#include "mul/product.hpp"
#include "plan/plan.hpp"
#include "run/stages.hpp"
#include "series/series.hpp"
#include "sys/failure.hpp"
#include "sys/spill.hpp"

namespace tallisk {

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

mp_bitcnt_t pi_float_prec(std::uint64_t bits) {
  return mpf_get_prec(big_float(bits));
}

void pi_disk_lap(pi_phases &phases, pi_disk &into) {
  if (!spill_active()) return;
  pi_disk now;
  if (!spill_disk_bytes(now.read, now.written)) return;
  into.read += now.read - phases.disk.seen.read;
  into.written += now.written - phases.disk.seen.written;
  phases.disk.seen = now;
}

ebound pi_bound(std::uint64_t bits, std::int64_t terms) { return pi_error(pi_float_prec(bits), terms); }

// pi = 53360 P sqrt(640320) / (Q + 13591409 P): the series' P and Q, the
// division, the root, their product.  The float phase runs on this thread
// alone (its products on the engine's threads), and sqrt(640320), which
// does not depend on the series, comes after the division: taken beside
// the series it would add its room to the series' peak, and beside the
// division it would share the engine's threads.
pi_value pi_compute(std::uint64_t bits, const bs_plan &plan, bool dots, int threads, pi_phases &phases,
                    const pi_budgets &budgets, bool engine_threads, pi_audit *audit, ckpt_store *store,
                    run_progress *progress) {
  pi_stages run(bits, plan, dots, threads, phases, budgets, engine_threads, audit, store, progress);
  run.series();
  run.inputs();
  run.division();
  run.square_root();
  run.last_product();
  return run.finish();
}

std::uint64_t pi_plan_digits(std::uint64_t digits, bool hex) { return hex ? ext_hex_plan_digits(digits) : digits; }

pi_result pi_run(std::uint64_t digits, const pi_settings &settings,
                 const std::function<void(mpf_srcptr, const prod_budget &)> &before_conversion) {
  using clock = std::chrono::steady_clock;
  pi_result result;
  std::uint64_t extra = 0;
  const std::uint64_t planned = pi_plan_digits(digits, settings.hex);
  bs_plan plan = run_plan(planned);
  bool dots = settings.dots;
  int threads = pi_threads(settings.threads);

  // The largest products, above all the float phase's, which has no other
  // parallel work, also use FLINT's threads.
  bool engine_threads = prod_set_threads(threads);
  for (;;) {
    auto start = clock::now();
    std::uint64_t bits = ext_precision(planned + extra);
    pi_budgets budgets = pi_memory_plan(planned + extra, bits, threads, settings.memory);
    result.later = budgets.later;
    result.terms = plan.terms;
    // The planned run keeps its checkpoints; a wider one, rare and silent,
    // keeps none: interrupted, it starts again from the planned value's.
    // The progress line follows the planned run; a wider one shows as such.
    bool planned_run = result.runs == 0;
    if (!planned_run) progress_enter(settings.progress, run_phase::wider);
    pi_value computed = pi_compute(bits, plan, dots, threads, result.phases, budgets, engine_threads, settings.audit,
                                   planned_run ? settings.checkpoint : nullptr,
                                   planned_run ? settings.progress : nullptr);
    mpf_srcptr pi = computed.value;
    result.seconds += std::chrono::duration<double>(clock::now() - start).count();
    result.runs++;
    if (before_conversion) before_conversion(pi, budgets.later);
    start = clock::now();

    // The bound in units of the last digit, 10^-digits or 16^-digits.
    ebound units = settings.hex ? bound_in_hex(computed.error, digits) : bound_in_digits(computed.error, digits);
    pi_phase_start(run_phase::conversion, planned_run ? settings.progress : nullptr);
    out_decision decision = settings.hex ? out_decide_hex(pi, digits, units)
                                         : out_decide(pi, digits, units, out_leaf_digits, threads, budgets.conversion);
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
    double missing = decision.distance.is_zero() ? 40 : (units.log2() - decision.distance.log2()) / bound_bits_per_digit;
    std::uint64_t need = static_cast<std::uint64_t>(std::ceil(std::fmax(missing, 0))) + 8;
    extra = std::max(need, 2 * extra);
    if (ext_terms(planned + extra) > bs_max_terms)
      throw run_error("tallisk: the last digit cannot be decided within the largest plan");
    // The wider runs are silent.
    dots = false;
    plan = run_plan(planned + extra);
  }
}

}  // namespace tallisk
