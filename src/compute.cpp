#include "compute.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "checked.hpp"
#include "extended.hpp"
#include "factor.hpp"
#include "newton.hpp"
#include "output.hpp"
#include "product.hpp"
#include "series.hpp"

namespace tallisk {

namespace {

template <typename T>
void release(T *&array) {
  std::free(array);
  array = nullptr;
}

// log2(10), rounded up far enough to cover its product with any digit count.
constexpr double bits_per_digit_up = 3.321928094887362 * (1 + 1e-15);

}  // namespace

// The bound on |value - pi| for a float phase of `prec` bits and the plan's
// terms.
ebound pi_error(mp_bitcnt_t prec) {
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

ebound pi_bound(std::uint64_t bits) {
  mpf_t probe;
  mpf_init2(probe, bits);
  mp_bitcnt_t prec = mpf_get_prec(probe);
  mpf_clear(probe);
  return pi_error(prec);
}

ebound pi_compute(mpf_t pi, std::uint64_t bits, pi_phases &phases) {
  auto clock = std::chrono::steady_clock::now();
  // FLINT's transforms need several times a product's size: the products
  // beyond a quarter of the result's bits are split, so that the largest do
  // not raise the run's peak.
  prod_max_limbs = static_cast<mp_size_t>(bits / 4 / GMP_NUMB_BITS) + 2 * prod_flint_limbs;
  sieve_size = sieve_bound(terms);
  sieve = checked_array<sieve_entry>(sieve_size / 2);
  build_sieve(sieve_size, sieve);
  phases.sieve += lap(clock);

  bs_create();
  top = 0;
  progress = 0;
  if (terms <= 0) {
    // The empty range: the k = 0 term alone.
    mpz_set_ui(pstack[0], 1);
    mpz_set_ui(qstack[0], 0);
    mpz_set_ui(gstack[0], 1);
  } else {
    bs_free_sieve = true;
    bs(0, static_cast<std::uint32_t>(terms), 0, 0);
    bs_free_sieve = false;
  }

  // Only P and Q of slot 0 go on into the float phase.
  release(sieve);
  bs_release();

  // pi = 53360 P sqrt(640320) / (Q + 13591409 P), the k = 0 term added here.
  mpz_ptr p = pstack[0];
  mpz_ptr q = qstack[0];
  mpz_addmul_ui(q, p, 13591409);
  mpz_mul_ui(p, p, 53360);
  mpf_t fp;
  mpf_init2(fp, bits);
  mpf_set_z(fp, p);
  mpz_clear(p);
  mpf_init2(pi, bits);
  mpf_set_z(pi, q);
  mpz_clear(q);
  release(pstack);
  release(qstack);
  phases.series += lap(clock);

  mp_bitcnt_t prec = mpf_get_prec(pi);
  // The Newton steps run up to my_guard_bits above the result's precision.
  mp_bitcnt_t scratch_bits = prec + 2 * my_guard_bits;
  mpf_init2(t1, scratch_bits);
  mpf_init2(t2, scratch_bits);
  my_div(pi, fp, pi);
  phases.division += lap(clock);
  my_sqrt_ui(fp, 640320);
  phases.square_root += lap(clock);
  prod_mpf_mul(pi, pi, fp);
  mpf_clear(fp);
  phases.product += lap(clock);
  // GMP releases a float by its precision: give the scratch floats back the
  // one they were created with.
  mpf_set_prec_raw(t1, scratch_bits);
  mpf_set_prec_raw(t2, scratch_bits);
  mpf_clear(t1);
  mpf_clear(t2);
  return pi_error(prec);
}

std::uint64_t pi_memory_estimate(std::uint64_t digits) {
  return (std::uint64_t{4} << 20) + digits / 5 * 36;
}

pi_result pi_run(std::uint64_t digits, bool dots, bool keep_value,
                 const std::function<void(const mpf_t)> &beside) {
  using clock = std::chrono::steady_clock;
  pi_result result;
  std::uint64_t extra = 0;
  bs_dots = dots;
  for (;;) {
    auto start = clock::now();
    mpf_t pi;
    ebound error = pi_compute(pi, ext_precision(digits + extra), result.phases);
    result.seconds += std::chrono::duration<double>(clock::now() - start).count();
    start = clock::now();
    result.runs++;
    bs_dots = true;

    // The bound in units of the last digit, 10^-digits.
    ebound units = error * ebound::exp2(static_cast<double>(digits) * bits_per_digit_up + 1e-6);
    std::thread work;
    if (beside) work = std::thread([&] { beside(pi); });
    out_decision d = out_decide(pi, digits, units);
    if (work.joinable()) work.join();
    result.phases.conversion += std::chrono::duration<double>(clock::now() - start).count();
    if (d.decided) {
      result.number = std::move(d.text);
      if (keep_value) {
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
    if (ext_terms(digits + extra) > bs_max_terms) {
      std::fputs("tallisk: the last digit cannot be decided within the largest plan\n", stderr);
      std::exit(1);
    }
    bs_dots = false;
    run_plan(digits + extra);
  }
}

}  // namespace tallisk
