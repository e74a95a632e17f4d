// Products by one factor whose transform is kept (prod_by): the factor
// transformed once for all its products, each product then its operand's
// forward transform and the inverse.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "mul/internal.hpp"
#include "sys/faults.hpp"
#include "sys/numbers.hpp"
#include "sys/spill.hpp"

#if TALLISK_HAVE_TRANSFORM
#include "mul/transform.h"
#endif

namespace tallisk {

using namespace mul_internal;

prod_by::prod_by(mpz_srcptr f, mp_size_t longest, prod_budget budget, mp_size_t wrap)
    : f_(f), budget_(budget) {
#if TALLISK_HAVE_TRANSFORM
  auto fn = static_cast<mp_size_t>(mpz_size(f));
  mp_size_t n = longest + fn;
  if (fn < prod_by_limbs || longest < 1 || n > budget.max_limbs || !own_transforms(std::min(fn, longest), budget))
    return;
  depth_ = tr_depth(static_cast<std::size_t>(n));
  points_ = tr_points(static_cast<std::size_t>(n));
  if (wrap > 0) {
    unsigned depth = tr_depth(static_cast<std::size_t>(std::max({wrap, fn, longest})));
    std::size_t all = std::size_t{1} << depth;
    if (all < points_) {
      depth_ = depth;
      points_ = all;
      wrap_ = static_cast<mp_size_t>(all);
    }
  }
  // f's transform and each product's room beside it, under the ceiling;
  // wrapped, with the longest operand and its product too, since a wrapped
  // product that found no room would be made whole and wrapped by hand.
  std::size_t bytes = tr_doubles(depth_) * sizeof(double);
  auto numbers = wrap_ > 0 ? static_cast<std::size_t>(longest + wrap_) * sizeof(mp_limb_t) : 0;
  if (!prod_room_bytes(bytes + std::max(bytes, thread_room().bytes) + numbers, thread_room().bytes, budget.heap_bytes)) {
    wrap_ = 0;
    return;
  }
  {
    spill_short_scope transform;
    block_ = checked_block(bytes + 64);
  }
  transform_ = aligned_doubles(block_);
  tr_forward(transform_, depth_, mpz_limbs_read(f), static_cast<std::size_t>(fn), points_, tr_limb_bits);
#else
  (void)longest, (void)wrap;
#endif
}

prod_by::~prod_by() {
  if (block_) checked_release(block_);
}

double *prod_by::times_f(mpz_srcptr x) const {
#if TALLISK_HAVE_TRANSFORM
  std::size_t bytes = tr_doubles(depth_) * sizeof(double);
  double *t = own_room(bytes, bytes, budget_);
  if (t) {
    tr_forward(t, depth_, mpz_limbs_read(x), mpz_size(x), points_, tr_limb_bits);
    tr_mul(t, t, transform_, depth_, points_, 0);
  }
  return t;
#else
  (void)x;
  return nullptr;
#endif
}

void prod_by::mul(mpz_ptr r, mpz_srcptr x) const {
#if TALLISK_HAVE_TRANSFORM
  auto n = static_cast<mp_size_t>(mpz_size(x) + mpz_size(f_));
  if (transform_ && wrap_ == 0 && static_cast<std::size_t>(n) <= points_ && mpz_sgn(x) != 0) {
    product_check check(x, f_, false);
    int sign = mpz_sgn(x) * mpz_sgn(f_);
    if (double *t = times_f(x)) {
      combine_inverse(r, n, t, depth_, points_, tr_limb_bits, sign);
      check.done(r);
      return;
    }
  }
#endif
  prod_mul(r, x, f_, budget_);
}

void prod_by::mul_wrapped(mpz_ptr r, mpz_srcptr x) const {
#if TALLISK_HAVE_TRANSFORM
  assert(wrap_ > 0 && mpz_size(x) <= static_cast<std::size_t>(wrap_) && mpz_sgn(x) >= 0);
  // Under --verify, checked modulo 2^64 - 1, which divides the wrap's
  // 2^(64 N) - 1: x's residue is taken first, as r may be x.
  const bool check = checking.load(std::memory_order_relaxed);
  const std::uint64_t want = check ? mulmod64(residue64(x), residue64(f_)) : 0;
  auto checked_here = [&] {
    if (!check) return;
    fault_point(fault_place::wrapped, r);
    mul_internal::wrapped.fetch_add(1, std::memory_order_relaxed);
    if (residue64(r) != want) count_failed();
  };
  if (double *t = mpz_sgn(x) != 0 ? times_f(x) : nullptr) {
    mp_ptr out = mpz_limbs_write(r, wrap_);
    int closed = tr_inverse_wrap(out, t, depth_, tr_limb_bits);
    assert(closed == 1);
    (void)closed;
    mp_size_t n = wrap_;
    n = limbs_in_use(out, n);
    mpz_limbs_finish(r, n);
    checked_here();
    return;
  }
  // No room beside f's: the whole product, wrapped around by hand.
  big_int whole, high;
  prod_mul(whole, x, f_, budget_);
  mp_bitcnt_t bits = static_cast<mp_bitcnt_t>(wrap_) * GMP_NUMB_BITS;
  mpz_set_ui(r, 0);
  while (mpz_sgn(whole.v) > 0) {
    mpz_tdiv_q_2exp(high, whole, bits);
    mpz_tdiv_r_2exp(whole, whole, bits);
    mpz_add(r, r, whole);
    mpz_swap(whole, high);
  }
  big_int modulus;
  mpz_setbit(modulus, bits);
  mpz_sub_ui(modulus, modulus, 1);
  while (mpz_cmp(r, modulus) >= 0) mpz_sub(r, r, modulus);
  checked_here();
#else
  (void)r, (void)x;
#endif
}

}  // namespace tallisk
