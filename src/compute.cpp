#include "compute.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "checked.hpp"
#include "extended.hpp"
#include "factor.hpp"
#include "faults.hpp"
#include "newton.hpp"
#include "output.hpp"
#include "product.hpp"
#include "series.hpp"
#include "threads.hpp"
#include "verify.hpp"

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

ebound pi_bound(std::uint64_t bits, std::int64_t terms) { return pi_error(float_prec(bits), terms); }

pi_value pi_compute(std::uint64_t bits, const bs_plan &plan, bool dots, int threads, pi_phases &phases,
                    const pi_budgets &budgets, bool engine_threads, pi_audit *audit) {
  auto clock = std::chrono::steady_clock::now();
  bs_sum sum;
  prod_set_phase("the series");
  {
    fac_sieve table(sieve_bound(plan.terms), threads);
    phases.sieve += lap(clock);
    if (plan.terms <= 0) {
      // The empty range: the k = 0 term alone.
      mpz_set_ui(sum.p, 1);
      mpz_set_ui(sum.q, 0);
      mpz_set_ui(sum.g, 1);
    } else {
      bs_meter meter(plan, dots, threads > 1, &table);
      bs_worker worker(plan, table, meter);
      bs_call root;
      root.budget = budgets.series;
      root.threads = threads;
      root.engine_threads = engine_threads;
      worker.bs_threads(0, static_cast<std::uint32_t>(plan.terms), 0, root);
      sum = worker.take_result();
    }
  }
  // The float phase's products are as large as the top combine's.
  phase_done(threads);

  // The float phase runs on this thread alone (its products on the engine's
  // threads), and sqrt(640320), which does not depend on the series, comes
  // after the division: taken beside the series it would add its room to
  // the series' peak, and beside the division it would share the engine's
  // threads.
  const prod_budget &float_budget = budgets.later;
  mp_bitcnt_t prec = float_prec(bits);
  // The Newton steps run up to my_guard_bits above the result's precision.
  mp_bitcnt_t scratch_bits = prec + 2 * my_guard_bits;
  pi_value result{big_float(), pi_error(prec, plan.terms)};
  mpf_ptr pi = result.value;
  {
    // pi = 53360 P sqrt(640320) / (Q + 13591409 P), the k = 0 term added
    // here; each integer goes once it is a float, and the divisor after the
    // division.  Audited, each is checked as it is made, and the floats are
    // kept.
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
    big_float fp(bits);
    mpf_set_z(fp, sum.p);
    result.value = big_float(bits);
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
    phases.series += lap(clock);
    prod_set_phase("the division");
    my_scratch scratch(scratch_bits, float_budget);
    my_div(scratch, pi, fp, pi);
    fault_point(fault_place::quotient, pi);
  }
  phases.division += lap(clock);
  big_float root(bits);
  {
    prod_set_phase("the square root");
    my_scratch scratch(scratch_bits, float_budget);
    my_sqrt_ui(scratch, root, 640320);
    fault_point(fault_place::root, root);
  }
  phases.square_root += lap(clock);
  prod_set_phase("the last product");
  prod_mpf_mul(pi, pi, root, float_budget);
  fault_point(fault_place::value, pi);
  if (audit) audit->root = std::move(root);
  phase_done(threads);
  phases.product += lap(clock);
  return result;
}

pi_result pi_run(std::uint64_t digits, const pi_settings &settings,
                 const std::function<void(const mpf_t)> &beside) {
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
    pi_value computed = pi_compute(bits, plan, dots, threads, result.phases, budgets, engine_threads, settings.audit);
    mpf_srcptr pi = computed.value;
    result.seconds += std::chrono::duration<double>(clock::now() - start).count();
    start = clock::now();
    result.runs++;

    // The bound in units of the last digit, 10^-digits.
    ebound units = computed.error * ebound::exp2(static_cast<double>(digits) * bits_per_digit_up + 1e-6);
    prod_set_phase("the conversion");
    std::optional<task_thread> work;
    if (beside) work.emplace([&] { beside(pi); });
    out_decision decision = out_decide(pi, digits, units, out_leaf_digits, threads, budgets.later);
    if (work) work->join();
    prod_thread_done();
    result.phases.conversion += std::chrono::duration<double>(clock::now() - start).count();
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
