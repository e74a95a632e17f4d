// The check of every large product under --verify: each result against
// its operands' residues modulo the prime 2^61 - 1, counted by phase, and
// the residue itself, sixteen limbs at a time in vectors.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "mul/internal.hpp"
#include "sys/faults.hpp"

namespace tallisk {
namespace mul_internal {

std::atomic<bool> checking{false};
std::atomic<const char *> phase{"the run"};
std::atomic<std::uint64_t> checked{0}, failed{0}, wrapped{0};
std::atomic<const char *> first_failed{nullptr};
// A helper thread's own phase, where it works beside the run's.
thread_local const char *thread_phase = nullptr;

#if TALLISK_HAVE_TRANSFORM
std::uint64_t signed_residue(mpz_srcptr x) {
  std::uint64_t r = prod_residue(x, check_prime);
  return mpz_sgn(x) < 0 && r != 0 ? check_prime - r : r;
}

namespace {
__extension__ typedef unsigned __int128 u128;
// x < 2^128 modulo 2^64 - 1, in [0, 2^64 - 1): 2^64 is 1.
std::uint64_t fold64(u128 x) {
  u128 s = (x & ~std::uint64_t{0}) + (x >> 64);
  s = (s & ~std::uint64_t{0}) + (s >> 64);
  auto r = static_cast<std::uint64_t>(s);
  return r == ~std::uint64_t{0} ? 0 : r;
}
}  // namespace

std::uint64_t residue64(mpz_srcptr x) {
  static_assert(GMP_NUMB_BITS == 64, "the kept transforms' limbs are words");
  const mp_limb_t *p = mpz_limbs_read(x);
  u128 sum = 0;
  for (std::size_t i = 0, n = mpz_size(x); i < n; i++) sum += p[i];
  return fold64(sum);
}

std::uint64_t mulmod64(std::uint64_t a, std::uint64_t b) { return fold64(static_cast<u128>(a) * b); }
#endif

void count_checked(mpz_ptr r, std::uint64_t products) {
  fault_point(fault_place::product, r);
  checked.fetch_add(products, std::memory_order_relaxed);
}

void count_failed() {
  failed.fetch_add(1, std::memory_order_relaxed);
  const char *none = nullptr;
  first_failed.compare_exchange_strong(none, thread_phase ? thread_phase : phase.load());
}

bool prod_mul_checked(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, prod_budget budget, bool always) {
  product_check check(a, b, always);
  prod_mul_unchecked(r, a, b, budget);
  return check.done(r);
}

}  // namespace mul_internal

using namespace mul_internal;

#if GMP_NUMB_BITS == 64 && defined(__GNUC__)
namespace {

// Modulo 2^61 - 1 a limb's weight 2^64 is 8, and 2^(64 16) = 2^1024 is 2^48:
// sixteen limbs at a time by Horner's rule from the top, in four vectors of
// four lanes, then each lane times its place's weight.  Where the processor
// has AVX2 the vectors are its registers; elsewhere pairs of SSE2 ones.
using lanes = std::uint64_t __attribute__((vector_size(32)));
constexpr std::uint64_t low61 = check_prime;

// a 2^s modulo 2^61 - 1 for a < 2^62 and s < 61: below 2^61 + 2^s.
constexpr std::uint64_t times_pow2(std::uint64_t a, int s) { return ((a << s) & low61) + (a >> (61 - s)); }
// a modulo 2^61 - 1 for a < 2^64: below 2^61 + 8.
constexpr std::uint64_t fold61(std::uint64_t a) { return (a & low61) + (a >> 61); }

[[gnu::always_inline]] inline std::uint64_t residue61_body(const mp_limb_t *x, std::size_t n) {
  lanes acc[4] = {};
  auto step = [&acc](const mp_limb_t *limbs) {
    for (int t = 0; t < 4; t++) {
      lanes v;
      std::memcpy(&v, limbs + 4 * t, sizeof v);
      // fold61(times_pow2(acc[t], 48) + v modulo 2^61 - 1), written out:
      // a function that returned the vector would change the ABI.
      lanes a = ((acc[t] << 48) & low61) + (acc[t] >> 13) + (v & low61) + (v >> 61);
      acc[t] = (a & low61) + (a >> 61);
    }
  };
  std::size_t blocks = n / 16;
  if (std::size_t rest = n % 16) {
    mp_limb_t top[16] = {};
    std::memcpy(top, x + 16 * blocks, rest * sizeof(mp_limb_t));
    step(top);
  }
  for (std::size_t b = blocks; b-- > 0;) step(x + 16 * b);
  // Limb 16 b + 4 t + j weighs 2^(1024 b) 2^(256 t + 64 j), and
  // 2^(256 t + 64 j) is 2^(12 t + 3 j).
  std::uint64_t out = 0;
  for (int t = 0; t < 4; t++)
    for (int j = 0; j < 4; j++) out = fold61(out + fold61(times_pow2(fold61(acc[t][j]), 12 * t + 3 * j)));
  return out >= low61 ? out - low61 : out;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::uint64_t residue61_avx2(const mp_limb_t *x, std::size_t n) {
  return residue61_body(x, n);
}
#endif
std::uint64_t residue61(const mp_limb_t *x, std::size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return residue61_avx2(x, n);
#endif
  return residue61_body(x, n);
}

}  // namespace
#endif

std::uint64_t prod_residue(mpz_srcptr x, std::uint64_t p) {
  mp_size_t n = static_cast<mp_size_t>(mpz_size(x));
  if (n == 0) return 0;
#if GMP_NUMB_BITS == 64 && defined(__GNUC__)
  if (p == check_prime) return residue61(mpz_limbs_read(x), static_cast<std::size_t>(n));
#endif
#if GMP_NUMB_BITS >= 64
  return mpn_mod_1(mpz_limbs_read(x), n, p);
#else
  mpz_t m, r;
  mpz_inits(m, r, nullptr);
  mpz_import(m, 1, 1, sizeof p, 0, 0, &p);
  mpz_abs(r, x);
  mpz_fdiv_r(r, r, m);
  std::uint64_t out = 0;
  mpz_export(&out, nullptr, -1, sizeof out, 0, 0, r);
  mpz_clears(m, r, nullptr);
  return out;
#endif
}

void prod_set_checking(bool on) {
  checking = on;
  checked = 0;
  failed = 0;
  wrapped = 0;
  first_failed = nullptr;
}

void prod_set_phase(const char *name) { phase = name; }
void prod_set_thread_phase(const char *name) { thread_phase = name; }

prod_check_counts prod_checks() { return {checked.load(), wrapped.load(), failed.load(), first_failed.load()}; }

}  // namespace tallisk
