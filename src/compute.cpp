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
#include "newton.hpp"
#include "output.hpp"
#include "product.hpp"
#include "series.hpp"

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

// The program's own memory, whatever the count.
constexpr std::uint64_t pi_base_memory = std::uint64_t{4} << 20;

prod_budget pi_budget(std::uint64_t digits, std::uint64_t bits, int threads) {
  prod_budget budget;
  if (prod_heap_readable()) {
    budget.heap_bytes = static_cast<std::size_t>((pi_memory_estimate(digits) - pi_base_memory) / 10 * 7);
    if (threads > 1) budget.heap_bytes *= pi_thread_heap;
  } else {
    budget.max_limbs = static_cast<mp_size_t>(bits / 4 / GMP_NUMB_BITS) + 2 * prod_flint_limbs;
  }
  return budget;
}

prod_budget pi_later_budget(prod_budget budget, int threads) {
  if (threads <= 1 || budget.heap_bytes == 0) return budget;
  budget.heap_bytes = budget.heap_bytes / pi_thread_heap / 4 * 5 + pi_later_extra;
  return budget;
}

ebound pi_bound(std::uint64_t bits, std::int64_t terms) { return pi_error(float_prec(bits), terms); }

ebound pi_compute(mpf_t pi, std::uint64_t bits, const bs_plan &plan, bs_meter &meter, int threads,
                  pi_phases &phases, prod_budget budget) {
  auto clock = std::chrono::steady_clock::now();
  fac_sieve table(sieve_bound(plan.terms), threads);
  phases.sieve += lap(clock);

  mpz_t p, q;
  mpz_inits(p, q, nullptr);
  {
    bs_worker worker(plan, table, meter, budget);
    if (plan.terms <= 0) {
      // The empty range: the k = 0 term alone.
      mpz_set_ui(worker.pstack[0], 1);
      mpz_set_ui(worker.qstack[0], 0);
      mpz_set_ui(worker.gstack[0], 1);
    } else {
      meter.bs_free_sieve = &table;
      worker.bs_threads(0, static_cast<std::uint32_t>(plan.terms), 0, 0, threads);
      meter.bs_free_sieve = nullptr;
    }
    table.release();
    // Only P and Q of slot 0 go on into the float phase.
    mpz_swap(p, worker.pstack[0]);
    mpz_swap(q, worker.qstack[0]);
  }
  // The float phase's products are as large as the top combine's.
  phase_done(threads);

  // pi = 53360 P sqrt(640320) / (Q + 13591409 P), the k = 0 term added here.
  mpz_addmul_ui(q, p, 13591409);
  mpz_mul_ui(p, p, 53360);
  mpf_t fp;
  mpf_init2(fp, bits);
  mpf_set_z(fp, p);
  mpz_clear(p);
  mpf_init2(pi, bits);
  mpf_set_z(pi, q);
  mpz_clear(q);
  phases.series += lap(clock);

  // The float phase runs on this thread alone (its products on the engine's
  // threads), and sqrt(640320), which does not depend on the series, comes
  // after the division: taken beside the series it would add its room to
  // the series' peak, and beside the division it would share the engine's
  // threads.
  prod_budget float_budget = pi_later_budget(budget, threads);
  mp_bitcnt_t prec = float_prec(bits);
  // The Newton steps run up to my_guard_bits above the result's precision.
  mp_bitcnt_t scratch_bits = prec + 2 * my_guard_bits;
  {
    my_scratch scratch(scratch_bits, float_budget);
    my_div(scratch, pi, fp, pi);
  }
  mpf_clear(fp);
  phases.division += lap(clock);
  mpf_t root;
  mpf_init2(root, bits);
  {
    my_scratch scratch(scratch_bits, float_budget);
    my_sqrt_ui(scratch, root, 640320);
  }
  phases.square_root += lap(clock);
  prod_mpf_mul(pi, pi, root, float_budget);
  mpf_clear(root);
  phase_done(threads);
  phases.product += lap(clock);
  return pi_error(prec, plan.terms);
}

int pi_threads(int threads) { return std::clamp(threads, 1, pi_max_threads); }

std::uint64_t pi_memory_estimate(std::uint64_t digits, int threads) {
  std::uint64_t single = pi_base_memory + digits / 5 * 36;
  return threads > 1 ? single / 2 * 3 : single;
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
  prod_set_threads(threads);
  for (;;) {
    auto start = clock::now();
    mpf_t pi;
    ebound error;
    std::uint64_t bits = ext_precision(digits + extra);
    prod_budget budget = pi_budget(digits + extra, bits, threads);
    {
      bs_meter meter(plan, dots, threads > 1);
      error = pi_compute(pi, bits, plan, meter, threads, result.phases, budget);
    }
    result.seconds += std::chrono::duration<double>(clock::now() - start).count();
    start = clock::now();
    result.runs++;

    // The bound in units of the last digit, 10^-digits.
    ebound units = error * ebound::exp2(static_cast<double>(digits) * bits_per_digit_up + 1e-6);
    std::optional<task_thread> work;
    if (beside) work.emplace([&] {
      beside(pi);
      prod_thread_done();
    });
    prod_budget cb = pi_later_budget(budget, threads);
    out_decision d = out_decide(pi, digits, units, out_leaf_digits, threads, cb);
    if (work) work->join();
    prod_thread_done();
    result.phases.conversion += std::chrono::duration<double>(clock::now() - start).count();
    if (d.decided) {
      prod_engine_done();
      result.number = std::move(d.text);
      if (settings.keep_value) {
        mpf_swap(result.value.f, pi);
        result.error = error;
      }
      mpf_clear(pi);
      return result;
    }
    mpf_clear(pi);
    // The bound must come below the distance: widen by the decimal digits
    // that were missing, a margin of 8, and at least twice the last widening.
    double missing = d.distance.is_zero() ? 40 : (units.log2() - d.distance.log2()) / 3.321928094887362;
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
