// FLINT's small-prime FFT needs room for its transforms, several times the
// product's size, and keeps it for the next product until it is given back;
// GMP's needs less.  So that the largest products do not raise the run's
// peak, a product is split when its result exceeds the budget's max_limbs or
// when its transform would take the heap past its heap_bytes: the longer operand in
// halves when the other is at most half as long, else both in halves by
// Karatsuba's three products.  The pieces go to FLINT; a split costs half
// as much again as the product it replaces.
#include "mul/product.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "mul/internal.hpp"
#include "sys/blocks.hpp"
#include "sys/numbers.hpp"
#include "sys/spill.hpp"

#if TALLISK_HAVE_TRANSFORM
#include "mul/transform.h"
#endif

#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#include <flint/mpn_extras.h>
// From FLINT's fft_small.h, which C++ cannot include: the small-prime
// transform's product on the calling thread, r = i1 i2 with n1 >= n2.
extern "C" void mpn_mul_default_mpn_ctx(mp_ptr r, mp_srcptr i1, slong n1, mp_srcptr i2, slong n2);
#endif

namespace tallisk {

std::size_t prod_heap_in_use() {
#if defined(__GLIBC__)
  struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd + blocks_in_use();
#else
  return 0;
#endif
}

void prod_heap_trim() {
#if defined(__GLIBC__)
  // Only where the heap is glibc's: a sanitizer's allocator keeps ours
  // elsewhere, and glibc's idle heap, trimmed beside it, once crashed in
  // malloc_trim under AddressSanitizer.
  if (prod_heap_readable()) malloc_trim(0);
  blocks_give_back();
#endif
}

bool prod_heap_readable() {
  // A megabyte allocated must show; the pointer is kept where the compiler
  // cannot drop the allocation.
  static const bool readable = [] {
    static void *volatile probe;
    constexpr std::size_t size = std::size_t{1} << 20;
    std::size_t before = prod_heap_in_use();
    probe = std::malloc(size);
    bool seen = probe && prod_heap_in_use() >= before + size;
    std::free(probe);
    return seen;
  }();
  return readable;
}

namespace mul_internal {

#if TALLISK_HAVE_FLINT
namespace {
thread_local std::size_t kept_bytes_in_thread = 0;
}  // namespace
std::size_t &thread_kept_bytes() { return kept_bytes_in_thread; }

bool spread() { return flint_get_num_threads() > 1; }

bool prod_mid(mp_size_t an, mp_size_t bn) {
  return !spread() && bn >= prod_mid_limbs && bn < prod_fft_limbs && an + bn >= prod_mid_result;
}

// Whether `need` bytes of transforms, of which the thread keeps `kept`, fit
// under the heap ceiling `limit`; prod_room: whether a product of n limbs may
// go to FLINT whole under it.  Those whose transform takes less than a sixteenth of it are not
// weighed: they fit anywhere, and reading the heap costs a walk of its free
// blocks.
bool prod_room_bytes(std::size_t need, std::size_t kept, std::size_t limit) {
  if (limit == 0 || need < limit / 16 || need <= kept) return true;
  return prod_heap_in_use() + (need - kept) <= limit;
}

bool prod_room(mp_size_t n, std::size_t limit) { return prod_room_bytes(prod_transform_bytes(n), thread_kept_bytes(), limit); }

#if TALLISK_HAVE_TRANSFORM
namespace {
thread_local combine_room room_in_thread;
}  // namespace
combine_room &thread_room() { return room_in_thread; }


// r = the integer of n limbs whose transform is t, at `bits` a
// coefficient, times `sign`.
void combine_inverse(mpz_ptr r, mp_size_t n, double *t, unsigned depth, std::size_t points, unsigned bits, int sign) {
  mp_ptr out = mpz_limbs_write(r, n);
  int closed = tr_inverse(out, static_cast<std::size_t>(n), t, depth, points, bits);
  assert(closed != 0);
  n = limbs_in_use(out, n);
  mpz_limbs_finish(r, closed * sign < 0 ? -n : n);
}

// Whether the thread's single products of budget take the kept transforms
// where their shorter operand has bn limbs: within the transforms' range
// for one product, and with the products on the calling thread.
bool own_thread(const prod_budget &budget) { return budget.own_transforms && !spread(); }

bool own_transforms(mp_size_t bn, const prod_budget &budget) { return own_thread(budget) && prod_own_range(bn); }

// Gives back FLINT's room, if the thread holds any.
bool flint_room_back() {
  if (thread_kept_bytes() == 0) return false;
  flint_cleanup();
  thread_kept_bytes() = 0;
  return true;
}

// The room of a single product's kept transforms at this depth: the first
// operand's three primes and a fourth slice for the second's, a prime at
// a time; a square takes the first's alone.
std::size_t own_room_bytes(unsigned depth, bool square) {
  std::size_t doubles = tr_doubles(depth);
  return (doubles + (square ? 0 : doubles / tr_primes)) * sizeof(double);
}

// The thread's room of at least `need` bytes, made as `want` where that
// fits under the budget's ceiling too; null where even `need` does not fit
// with FLINT's room given back.  FLINT's stays where it leaves room: a
// room made afresh costs a page fault a page.
double *own_room(std::size_t need, std::size_t want, const prod_budget &budget) {
  auto fits = [&](std::size_t bytes) { return prod_room_bytes(bytes, thread_room().bytes, budget.heap_bytes); };
  if (!(fits(need) || (flint_room_back() && fits(need)))) return nullptr;
  return thread_room().take(want > need && fits(want) ? want : need);
}

// |a| |b| (an >= bn, own_transforms) whole on the kept transforms, in the
// thread's room: false, having changed nothing, where the room would take
// the heap past the budget's ceiling (own_room).
bool prod_own(mpz_ptr r, mpz_srcptr a, mp_size_t an, mpz_srcptr b, mp_size_t bn, const prod_budget &budget) {
  mp_size_t n = an + bn;
  unsigned depth = tr_depth(static_cast<std::size_t>(n));
  std::size_t points = tr_points(static_cast<std::size_t>(n));
  mp_srcptr ap = mpz_limbs_read(a), bp = mpz_limbs_read(b);
  std::size_t need = own_room_bytes(depth, ap == bp && an == bn);
  double *t = n > budget.max_limbs ? nullptr : own_room(need, need, budget);
  if (!t) return false;
  tr_product(t, depth, ap, static_cast<std::size_t>(an), bp, static_cast<std::size_t>(bn), points, tr_limb_bits);
  // a and b are read no more: r, which may be either, takes the product in
  // its own limbs.
  combine_inverse(r, n, t, depth, points, tr_limb_bits, 1);
  return true;
}
#endif

// Whether a product of n limbs goes to FLINT whole under the budget.  In
// a thread that takes its other products on the kept transforms, their
// room goes back where FLINT's would not fit beside it.
bool flint_fits(mp_size_t n, const prod_budget &budget) {
  if (n > budget.max_limbs) return false;
  if (prod_room(n, budget.heap_bytes)) return true;
#if TALLISK_HAVE_TRANSFORM
  if (budget.own_transforms && thread_room().bytes > 0) {
    thread_room().release();
    return prod_room(n, budget.heap_bytes);
  }
#endif
  return false;
}

// |a| |b| with an >= bn >= prod_flint_limbs, or prod_mid, into r.  Here
// and in prod_abs, the products' path, the numbers are GMP's own, made and
// cleared by hand: as big_ints the run was slower (bench/results/tuning.md).
void prod_flint(mpz_ptr r, mpz_srcptr a, mp_size_t an, mpz_srcptr b, mp_size_t bn) {
  mpz_t product;
  mpz_init(product);
  mp_size_t n = an + bn;
  mp_ptr p = mpz_limbs_write(product, n);
  mp_srcptr ap = mpz_limbs_read(a), bp = mpz_limbs_read(b);
  // flint_mpn_mul's inline dispatch indexes a table of small-size products
  // that bn >= prod_flint_limbs never reaches; gcc cannot tell.
  // The transforms' room, FLINT's own, lives as long as the product (FLINT
  // keeps it for the next, until prod_thread_done).
  spill_short_scope transforms;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  if (ap == bp && an == bn)
    flint_mpn_sqr(p, ap, an);  // a square's transform is taken once
  else if (prod_mid(an, bn))
    mpn_mul_default_mpn_ctx(p, ap, an, bp, bn);
  else
    flint_mpn_mul(p, ap, an, bp, bn);
#pragma GCC diagnostic pop
  thread_kept_bytes() = std::max(thread_kept_bytes(), prod_transform_bytes(an + bn));
  n = limbs_in_use(p, n);
  mpz_limbs_finish(product, n);
  mpz_swap(r, product);
  mpz_clear(product);
}

// The limbs lo .. hi of |x| (hi at most its size), as an integer that
// shares them: no copy.
mpz_srcptr prod_view(mpz_ptr view, mpz_srcptr x, mp_size_t lo, mp_size_t hi) {
  return mpz_roinit_n(view, mpz_limbs_read(x) + lo, hi - lo);
}

// |a| |b| for an >= bn, split until each piece fits the budget.  The pieces
// of a and b are views of their limbs, all read before r is written, so r
// may be a or b.
void prod_abs(mpz_ptr r, mpz_srcptr a, mp_size_t an, mpz_srcptr b, mp_size_t bn, prod_budget budget) {
#if TALLISK_HAVE_TRANSFORM
  // On the kept transforms, where the product does not fit whole, its
  // pieces come back here.
  bool own = own_transforms(bn, budget);
  if (own && (bn >= prod_flint_limbs || prod_mid(an, bn)) && prod_own(r, a, an, b, bn, budget)) return;
  bool fits = !own && flint_fits(an + bn, budget);
#else
  bool fits = flint_fits(an + bn, budget);
#endif
  if (bn < prod_flint_limbs) {
    if (prod_mid(an, bn) && fits) return prod_flint(r, a, an, b, bn);
    mpz_mul(r, a, b);
    mpz_abs(r, r);
    return;
  }
  if (fits) return prod_flint(r, a, an, b, bn);
  auto mul = [budget](mpz_ptr out, mpz_srcptr x, mpz_srcptr y) {
    mp_size_t xn = static_cast<mp_size_t>(mpz_size(x)), yn = static_cast<mp_size_t>(mpz_size(y));
    if (xn < yn) return prod_abs(out, y, yn, x, xn, budget);
    prod_abs(out, x, xn, y, yn, budget);
  };
  // The pieces are made whole, then the product's limbs once from them (r,
  // which may be a or b, takes them at the end): the low piece and the
  // high one copied into place and the middle one added in.  Past memory
  // the pieces take the products' room, which the result, made after
  // them, does not: each of the result's limbs is written once there.
  mp_size_t k = (an + 1) / 2, n = an + bn;
  mpz_t a0_view, a1_view, b0_view, b1_view, low, high, middle, product;
  mpz_srcptr a0 = prod_view(a0_view, a, 0, k), a1 = prod_view(a1_view, a, k, an);
  mpz_inits(low, high, middle, product, nullptr);
  // The product from low + middle 2^(64 k) + high 2^(128 k), high at `up`.
  auto assemble = [&](mp_size_t up) {
    mp_ptr rp = mpz_limbs_write(product, n);
    auto put = [&](mp_size_t at, mp_size_t end, mpz_srcptr z) {
      auto zn = static_cast<mp_size_t>(mpz_size(z));
      mpn_copyi(rp + at, mpz_limbs_read(z), zn);
      mpn_zero(rp + at + zn, end - at - zn);
    };
    put(0, up, low);
    put(up, n, high);
    if (auto mn = static_cast<mp_size_t>(mpz_size(middle)); mn > 0) {
      mp_limb_t carry = mpn_add(rp + k, rp + k, n - k, mpz_limbs_read(middle), mn);
      assert(carry == 0);
      (void)carry;
    }
    mpz_limbs_finish(product, limbs_in_use(rp, n));
  };
  mp_size_t up = n;  // where the high piece goes: none when halves of a alone
  {
    spill_short_scope pieces;
    if (bn <= k) {
      // a0 b + a1 b 2^(64 k)
      mpz_srcptr bb = prod_view(b0_view, b, 0, bn);
      mul(low, a0, bb);
      mul(middle, a1, bb);
    } else {
      // z0 + (z1 - z0 - z2) 2^(64 k) + z2 2^(128 k) with z0 = a0 b0, z2 =
      // a1 b1 and z1 = (a0 + a1)(b0 + b1).
      mpz_srcptr b0 = prod_view(b0_view, b, 0, k), b1 = prod_view(b1_view, b, k, bn);
      mul(low, a0, b0);
      mul(high, a1, b1);
      {
        mpz_t sum_b;
        mpz_init(sum_b);
        mpz_add(middle, a0, a1);
        mpz_add(sum_b, b0, b1);
        mul(middle, middle, sum_b);
        mpz_clear(sum_b);
      }
      mpz_sub(middle, middle, low);
      mpz_sub(middle, middle, high);
      up = 2 * k;
    }
  }
  assemble(up);
  mpz_clears(low, high, middle, nullptr);
  mpz_swap(r, product);
  mpz_clear(product);
}

#endif

bool engine_sized(mpz_srcptr a, mpz_srcptr b) {
  return std::min(mpz_size(a), mpz_size(b)) >= static_cast<std::size_t>(prod_mid_limbs);
}

void prod_mul_unchecked(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, prod_budget budget) {
#if TALLISK_HAVE_FLINT
  if (engine_sized(a, b)) {
    mp_size_t an = static_cast<mp_size_t>(mpz_size(a)), bn = static_cast<mp_size_t>(mpz_size(b));
    if (an < bn) {
      std::swap(a, b);
      std::swap(an, bn);
    }
    int sign = mpz_sgn(a) * mpz_sgn(b);
    prod_abs(r, a, an, b, bn, budget);
    if (sign < 0) mpz_neg(r, r);
    return;
  }
#else
  (void)budget;
#endif
  mpz_mul(r, a, b);
}

}  // namespace mul_internal

using namespace mul_internal;

bool prod_own_range(mp_size_t limbs) {
#if TALLISK_HAVE_TRANSFORM
  return limbs >= 0 && static_cast<std::size_t>(limbs) <= 2 * tr_max_short();
#else
  (void)limbs;
  return false;
#endif
}

void prod_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, prod_budget budget) {
  // Below the transforms' sizes a product is GMP's and goes unchecked: the
  // series' lowest levels make most of their products here.
  if (!engine_sized(a, b)) return mpz_mul(r, a, b);
  prod_mul_checked(r, a, b, budget, false);
}

}  // namespace tallisk
