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
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

#ifndef TALLISK_HAVE_FLINT
#define TALLISK_HAVE_FLINT 0
#endif

#include "sys/blocks.hpp"
#include "sys/alloc.hpp"
#include "sys/faults.hpp"
#include "sys/numbers.hpp"

#if TALLISK_HAVE_TRANSFORM
#include "mul/transform.h"
#endif

#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#include <flint/mpn_extras.h>
#include <flint/thread_pool.h>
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

#if TALLISK_HAVE_FLINT
namespace {

// The transform room FLINT keeps for this thread, as estimated: that of the
// largest product since it was last given back.
thread_local std::size_t kept_bytes = 0;

// Whether the calling thread's products spread over threads of the
// engine's: its share of them (prod_set_threads, prod_threads_scope) is
// more than itself.  Then the mid-sized ones stay with flint_mpn_mul.
bool spread() { return flint_get_num_threads() > 1; }

// Whether |a| |b|, an >= bn, goes to the transform directly.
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

bool prod_room(mp_size_t n, std::size_t limit) { return prod_room_bytes(prod_transform_bytes(n), kept_bytes, limit); }

#if TALLISK_HAVE_TRANSFORM
// The room a thread keeps for its kept transforms (the combines', the
// exact divisions' and the single products'), from the run's
// allocator and 64-byte aligned: that of the largest of them so far, until
// prod_combine_done.  Kept, since a fresh block's pages cost a fault each.
// Without a destructor: a thread_local with one registers it at the thread's
// first use, an allocation that glibc cannot survive refused; every thread
// of the run gives its room back (engine_room_guard).
// The doubles of a block of checked_block(bytes + 64), from its first
// 64-byte boundary.
double *aligned_doubles(void *block) {
  auto at = reinterpret_cast<std::uintptr_t>(block);
  return reinterpret_cast<double *>((at + 63) & ~std::uintptr_t{63});
}

struct combine_room {
  void *block = nullptr;
  std::size_t bytes = 0;

  double *take(std::size_t need) {
    if (need > bytes) {
      release();
      block = checked_block(need + 64);
      bytes = need;
    }
    return aligned_doubles(block);
  }
  void release() {
    if (block) checked_release(block);
    block = nullptr;
    bytes = 0;
  }
};

thread_local combine_room room;

// r = the integer of n limbs whose transform is t, times `sign`.
void combine_inverse(mpz_ptr r, mp_size_t n, double *t, unsigned depth, std::size_t points, int sign) {
  mp_ptr out = mpz_limbs_write(r, n);
  int closed = tr_inverse(out, static_cast<std::size_t>(n), t, depth, points);
  assert(closed != 0);
  while (n > 0 && out[n - 1] == 0) n--;
  mpz_limbs_finish(r, closed * sign < 0 ? -n : n);
}

// Whether the thread's single products of budget take the kept transforms
// where their shorter operand has bn limbs: within the transforms' range
// for one product, and with the products on the calling thread.
bool own_transforms(mp_size_t bn, const prod_budget &budget) {
  return budget.own_transforms && !spread() && prod_own_range(bn);
}

// Gives back FLINT's room, if the thread holds any.
bool flint_room_back() {
  if (kept_bytes == 0) return false;
  flint_cleanup();
  kept_bytes = 0;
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
  auto fits = [&](std::size_t bytes) { return prod_room_bytes(bytes, room.bytes, budget.heap_bytes); };
  if (!(fits(need) || (flint_room_back() && fits(need)))) return nullptr;
  return room.take(want > need && fits(want) ? want : need);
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
  tr_product(t, depth, ap, static_cast<std::size_t>(an), bp, static_cast<std::size_t>(bn), points);
  // a and b are read no more: r, which may be either, takes the product in
  // its own limbs.
  combine_inverse(r, n, t, depth, points, 1);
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
  if (budget.own_transforms && room.bytes > 0) {
    room.release();
    return prod_room(n, budget.heap_bytes);
  }
#endif
  return false;
}

// |a| |b| with an >= bn >= prod_flint_limbs, or prod_mid, into r.
void prod_flint(mpz_ptr r, mpz_srcptr a, mp_size_t an, mpz_srcptr b, mp_size_t bn) {
  mpz_t product;
  mpz_init(product);
  mp_size_t n = an + bn;
  mp_ptr p = mpz_limbs_write(product, n);
  mp_srcptr ap = mpz_limbs_read(a), bp = mpz_limbs_read(b);
  // flint_mpn_mul's inline dispatch indexes a table of small-size products
  // that bn >= prod_flint_limbs never reaches; gcc cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  if (ap == bp && an == bn)
    flint_mpn_sqr(p, ap, an);  // a square's transform is taken once
  else if (prod_mid(an, bn))
    mpn_mul_default_mpn_ctx(p, ap, an, bp, bn);
  else
    flint_mpn_mul(p, ap, an, bp, bn);
#pragma GCC diagnostic pop
  kept_bytes = std::max(kept_bytes, prod_transform_bytes(an + bn));
  while (n > 0 && p[n - 1] == 0) n--;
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
  mp_size_t k = (an + 1) / 2;
  mp_bitcnt_t shift = static_cast<mp_bitcnt_t>(k) * GMP_NUMB_BITS;
  mpz_t a0_view, a1_view, b_view, high, low;
  mpz_srcptr a0 = prod_view(a0_view, a, 0, k), a1 = prod_view(a1_view, a, k, an);
  mpz_inits(high, low, nullptr);
  if (bn <= k) {
    // r = a0 b + a1 b 2^shift
    mpz_srcptr bb = prod_view(b_view, b, 0, bn);
    mul(high, a1, bb);
    mul(low, a0, bb);
  } else {
    // r = z2 2^2shift + (z1 - z0 - z2) 2^shift + z0 with z0 = a0 b0, z2 = a1 b1,
    // z1 = (a0 + a1)(b0 + b1): high is z2, low z0.
    mpz_t b1_view, sum_a, sum_b;
    mpz_srcptr b0 = prod_view(b_view, b, 0, k), b1 = prod_view(b1_view, b, k, bn);
    mpz_inits(sum_a, sum_b, nullptr);
    mpz_add(sum_a, a0, a1);
    mpz_add(sum_b, b0, b1);
    mul(low, a0, b0);
    mul(high, a1, b1);
    mul(sum_a, sum_a, sum_b);  // z1
    mpz_clear(sum_b);
    mpz_sub(sum_a, sum_a, low);
    mpz_sub(sum_a, sum_a, high);
    mpz_mul_2exp(high, high, shift);
    mpz_add(high, high, sum_a);
    mpz_clear(sum_a);
  }
  mpz_mul_2exp(high, high, shift);
  mpz_add(r, high, low);
  mpz_clears(high, low, nullptr);
}

}  // namespace
#endif

namespace {

// The products' check (prod_set_checking): a 61-bit prime, and what it found.
constexpr std::uint64_t check_prime = 2305843009213693951u;  // 2^61 - 1
std::atomic<bool> checking{false};
std::atomic<const char *> phase{"the run"};
std::atomic<std::uint64_t> checked{0}, failed{0};
std::atomic<const char *> first_failed{nullptr};

// Whether a b is large enough for the engine (and for the products'
// check): below it, a product is GMP's own.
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

std::uint64_t mulmod_check(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % check_prime);
}

#if TALLISK_HAVE_TRANSFORM
// x modulo the check prime, with its sign.
std::uint64_t signed_residue(mpz_srcptr x) {
  std::uint64_t r = prod_residue(x, check_prime);
  return mpz_sgn(x) < 0 && r != 0 ? check_prime - r : r;
}
#endif

// Counts `products` checked products whose result is r, once the tests'
// hook has had its chance to spoil it.
void count_checked(mpz_ptr r, std::uint64_t products) {
  fault_point(fault_place::product, r);
  checked.fetch_add(products, std::memory_order_relaxed);
}

// Counts a check that failed, and names its phase if it is the first.
void count_failed() {
  failed.fetch_add(1, std::memory_order_relaxed);
  const char *none = nullptr;
  first_failed.compare_exchange_strong(none, phase.load());
}

// The check of a product r = a b, whose operands' residues are taken
// first (r may be one of them) and r's once it is made.
struct product_check {
  bool counted, compare;
  std::uint64_t want = 0;
  product_check(mpz_srcptr a, mpz_srcptr b, bool always)
      : counted(checking.load(std::memory_order_relaxed) && engine_sized(a, b)), compare(counted || always) {
    if (compare) want = mulmod_check(prod_residue(a, check_prime), prod_residue(b, check_prime));
  }
  bool done(mpz_ptr r) const {
    if (!compare) return true;
    if (counted) count_checked(r, 1);
    bool right = prod_residue(r, check_prime) == want;
    if (counted && !right) count_failed();
    return right;
  }
};

// r = a b, and whether r agrees modulo the check prime with the product of
// the operands' residues: compared when checking is on and the operands are
// large (then counted, and a disagreement named by its phase), or whenever
// `always`; true when not compared.
bool prod_mul_checked(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, prod_budget budget, bool always) {
  product_check check(a, b, always);
  prod_mul_unchecked(r, a, b, budget);
  return check.done(r);
}

}  // namespace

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

#if TALLISK_HAVE_TRANSFORM
namespace {

// inv = d^-1 modulo 2^(64 k) for odd d, by Newton's iteration: from a limb's
// inverse, each step doubles the limbs that are right.
void inverse_2adic(mpz_ptr inv, mpz_srcptr d, mp_size_t k, const prod_budget &budget) {
  mp_limb_t d0 = mpz_getlimbn(d, 0), x = (3 * d0) ^ 2;  // right in 5 bits
  for (int bits = 5; bits < GMP_NUMB_BITS; bits *= 2) x *= 2 - d0 * x;
  mpz_limbs_write(inv, 1)[0] = x;
  mpz_limbs_finish(inv, 1);
  mpz_t low;
  big_int e;
  for (mp_size_t m = 1; m < k;) {
    mp_size_t m2 = std::min(2 * m, k);
    mp_bitcnt_t bits = static_cast<mp_bitcnt_t>(m2) * GMP_NUMB_BITS;
    mp_size_t dn = std::min(m2, static_cast<mp_size_t>(mpz_size(d)));
    // d inv = 1 + 2^(64 m) h modulo 2^(64 m2), and inv - inv (d inv - 1)
    // is right there: inv less 2^(64 m) times h inv modulo 2^(64 hn), for
    // which h and the low hn limbs of inv suffice.
    mp_size_t hn = m2 - m;
    mp_bitcnt_t shift = static_cast<mp_bitcnt_t>(m) * GMP_NUMB_BITS;
    prod_mul(e, mpz_roinit_n(low, mpz_limbs_read(d), dn), inv, budget);
    mpz_tdiv_r_2exp(e, e, bits);
    mpz_sub_ui(e, e, 1);
    mpz_tdiv_q_2exp(e, e, shift);
    mp_size_t inv_n = std::min(hn, static_cast<mp_size_t>(mpz_size(inv)));
    prod_mul(e, e, mpz_roinit_n(low, mpz_limbs_read(inv), inv_n), budget);
    mpz_tdiv_r_2exp(e, e, static_cast<mp_bitcnt_t>(hn) * GMP_NUMB_BITS);
    mpz_mul_2exp(e, e, shift);
    mpz_sub(inv, inv, e);
    mpz_fdiv_r_2exp(inv, inv, bits);
    m = m2;
  }
}

// The blocks of Hensel's division by d of k limbs, each of n = 2^depth >= k
// limbs: the transform of d at all n points, where a block times d wraps
// around modulo 2^(64 n) - 1, and that of d's inverse modulo 2^(64 n) at
// 2n, which holds a block times it.
struct hensel_divisor {
  mp_size_t k, n;
  unsigned depth;
  double *d_transform, *inv_transform, *work;
  big_int scratch;

  // z = z / d for z that d divides.
  void divide(mpz_ptr z) {
    mp_size_t zn = static_cast<mp_size_t>(mpz_size(z));
    if (zn == 0) return;
    assert(zn >= k);
    bool negative = mpz_sgn(z) < 0;
    mp_size_t qn = zn - k + 1;
    big_int quotient;
    mp_ptr q = mpz_limbs_write(quotient, qn);
    mp_ptr r = mpz_limbs_modify(z, zn);  // |z| less the blocks so far times d
    mp_ptr t = mpz_limbs_write(scratch, 2 * n);
    mp_ptr h = t + n;
    for (mp_size_t i = 0; i < qn; i += n) {
      mp_size_t kk = std::min(n, qn - i);
      // the block: the remainder's low kk limbs times the inverse, modulo 2^(64 kk)
      std::size_t points = tr_points(static_cast<std::size_t>(kk + n));
      tr_forward(work, depth + 1, r + i, static_cast<std::size_t>(kk), points);
      tr_mul(work, work, inv_transform, depth + 1, points, 0);
      tr_inverse_low(q + i, static_cast<std::size_t>(kk), work, depth + 1, points);
      mp_size_t bn = kk;
      while (bn > 0 && q[i + bn - 1] == 0) bn--;
      if (bn == 0) continue;
      // The block times d, e: its low kk limbs are those of the remainder,
      // and what lies above them, kk + k - n limbs at most, is below
      // 2^(64 kk).  So e modulo 2^(64 n) - 1, less the remainder's low
      // limbs, is the rest of e's limbs rotated: the top ones at the
      // bottom, under those from kk to n.
      tr_forward(work, depth, q + i, static_cast<std::size_t>(bn), static_cast<std::size_t>(n));
      tr_mul(work, work, d_transform, depth, static_cast<std::size_t>(n), 0);
      int closed = tr_inverse_wrap(t, work, depth);
      assert(closed == 1);
      if (mpn_sub(t, t, n, r + i, kk)) mpn_sub_1(t, t, n, 1);
      mpn_copyi(h, t + kk, n - kk);
      mpn_copyi(h + (n - kk), t, kk);
      // the remainder less e, whose low kk limbs then are 0
      mpn_zero(r + i, kk);
      mp_size_t above = zn - i - kk, hn = n;
      while (hn > 0 && h[hn - 1] == 0) hn--;
      assert(hn <= above);
      mp_limb_t borrow = mpn_sub(r + i + kk, r + i + kk, above, h, hn);
      assert(borrow == 0);
    }
    assert(mpn_zero_p(r, zn));
    while (qn > 0 && q[qn - 1] == 0) qn--;
    mpz_limbs_finish(quotient, negative ? -qn : qn);
    mpz_swap(z, quotient);
  }
};

// prod_divexact by Hensel's blocks, where d has prod_divexact_limbs limbs or
// more and the blocks fit; false, having changed nothing, elsewhere.
bool divexact_blocks(mpz_ptr x, mpz_ptr y, mpz_srcptr d, const prod_budget &budget) {
  mp_size_t k = static_cast<mp_size_t>(mpz_size(d));
  auto long_quotient = [k](mpz_srcptr z) { return static_cast<mp_size_t>(mpz_size(z)) >= 2 * k; };
  unsigned depth = tr_depth(static_cast<std::size_t>(k));
  mp_size_t n = mp_size_t{1} << depth;
  // d's transform, and the inverse's and the blocks' at twice the points
  std::size_t doubles = tr_doubles(depth);
  std::size_t need = 5 * doubles * sizeof(double);
  if (spread() || 2 * n > budget.max_limbs || !(long_quotient(x) || long_quotient(y)) ||
      static_cast<std::size_t>(n) > tr_max_short() || !prod_room_bytes(need, room.bytes, budget.heap_bytes))
    return false;
  bool counted = checking.load(std::memory_order_relaxed);
  std::uint64_t want_x = counted ? signed_residue(x) : 0, want_y = counted ? signed_residue(y) : 0;
  big_int inv;
  inverse_2adic(inv, d, n, budget);
  double *at = room.take(need);
  hensel_divisor by{k, n, depth, at, at + doubles, at + 3 * doubles, {}};
  tr_forward(by.d_transform, depth, mpz_limbs_read(d), static_cast<std::size_t>(k), static_cast<std::size_t>(n));
  tr_forward(by.inv_transform, depth + 1, mpz_limbs_read(inv), mpz_size(inv), static_cast<std::size_t>(2 * n));
  by.divide(x);
  by.divide(y);
  if (counted) {
    // Each quotient times d against the dividend, as the products they stand for.
    std::uint64_t rd = signed_residue(d);
    for (auto [z, want] : {std::pair<mpz_ptr, std::uint64_t>{x, want_x}, {y, want_y}}) {
      count_checked(z, 1);
      if (mulmod_check(signed_residue(z), rd) != want) count_failed();
    }
  }
  return true;
}

}  // namespace
#endif

void prod_divexact(mpz_ptr x, mpz_ptr y, mpz_srcptr d, prod_budget budget) {
#if TALLISK_HAVE_TRANSFORM
  if (mpz_size(d) >= static_cast<std::size_t>(prod_divexact_limbs) && divexact_blocks(x, y, d, budget)) return;
#else
  (void)budget;
#endif
  mpz_divexact(x, x, d);
  mpz_divexact(y, y, d);
}

bool prod_combine(mpz_ptr p, mpz_srcptr pr, mpz_ptr q, mpz_srcptr qr, mpz_ptr g, mpz_srcptr gr, prod_budget budget) {
#if TALLISK_HAVE_TRANSFORM
  auto size = [](mpz_srcptr x) { return static_cast<mp_size_t>(mpz_size(x)); };
  mp_size_t n_pl = size(p), n_pr = size(pr), n_ql = size(q), n_qr = size(qr), n_gl = size(g);
  mp_size_t n_gr = gr ? size(gr) : n_gl;
  if (std::min({n_pl, n_pr, n_ql, n_qr, n_gl, n_gr}) < prod_combine_limbs || spread()) return false;
  // A sum's coefficients stay within the transforms' range while the
  // shorter operand of each product is at most tr_max_short limbs.
  auto shorter = [](mp_size_t a, mp_size_t b) { return std::min(a, b); };
  mp_size_t longest_short = std::max({shorter(n_pl, n_pr), shorter(n_ql, n_pr), shorter(n_gl, n_qr), shorter(n_gl, n_gr)});
  if (static_cast<std::size_t>(longest_short) > tr_max_short()) return false;
  // The results' limbs: Q has one more for the carry of its sum.
  mp_size_t n_p = n_pl + n_pr, n_q = std::max(n_ql + n_pr, n_gl + n_qr) + 1, n_g = n_gl + n_gr;
  mp_size_t largest = std::max({n_p, n_q, gr ? n_g : 0});
  if (largest > budget.max_limbs) return false;
  unsigned depth = tr_depth(static_cast<std::size_t>(largest));
  std::size_t doubles = tr_doubles(depth);
  std::size_t need = 3 * doubles * sizeof(double);
  if (!prod_room_bytes(need, room.bytes, budget.heap_bytes)) return false;

  bool counted = checking.load(std::memory_order_relaxed);
  std::uint64_t want_p = 0, want_q = 0, want_g = 0;
  if (counted) {
    // pr and g are read by two products each: their residues once.
    std::uint64_t r_pr = signed_residue(pr), r_g = signed_residue(g);
    want_p = mulmod_check(signed_residue(p), r_pr);
    want_q = (mulmod_check(signed_residue(q), r_pr) + mulmod_check(r_g, signed_residue(qr))) % check_prime;
    if (gr) want_g = mulmod_check(r_g, signed_residue(gr));
  }
  int sign_p = mpz_sgn(p) * mpz_sgn(pr), sign_ql = mpz_sgn(q) * mpz_sgn(pr), sign_qr = mpz_sgn(g) * mpz_sgn(qr);
  int sign_g = gr ? mpz_sgn(g) * mpz_sgn(gr) : 0;
  auto points = [](mp_size_t n) { return tr_points(static_cast<std::size_t>(n)); };
  std::size_t t_p = points(n_p), t_q = points(n_q), t_g = points(n_g);
  auto forward = [depth](double *t, mpz_srcptr x, std::size_t at) {
    tr_forward(t, depth, mpz_limbs_read(x), mpz_size(x), at);
  };

  // Three transforms' room: pr's is read by P's product and Q's first, g's
  // by Q's second and G's; each operand is read before its slot is written.
  double *t1 = room.take(need), *t2 = t1 + doubles, *t3 = t2 + doubles;
  forward(t1, pr, std::max(t_p, t_q));
  forward(t2, p, t_p);
  tr_mul(t2, t2, t1, depth, t_p, 0);
  combine_inverse(p, n_p, t2, depth, t_p, sign_p);
  forward(t2, q, t_q);
  tr_mul(t2, t2, t1, depth, t_q, 0);
  forward(t1, g, std::max(t_q, gr ? t_g : 0));
  forward(t3, qr, t_q);
  // |q| |pr| + |g| |qr| or its difference, and then the sign of q pr.
  tr_mul(t2, t1, t3, depth, t_q, sign_ql * sign_qr);
  combine_inverse(q, n_q, t2, depth, t_q, sign_ql);
  if (gr) {
    forward(t3, gr, t_g);
    tr_mul(t3, t3, t1, depth, t_g, 0);
    combine_inverse(g, n_g, t3, depth, t_g, sign_g);
  }

  if (counted) {
    // Each result as the products it stands for: P's, Q's two, G's.
    struct {
      mpz_ptr result;
      std::uint64_t want;
      std::uint64_t products;
    } results[] = {{p, want_p, 1}, {q, want_q, 2}, {g, want_g, gr ? 1u : 0u}};
    for (auto &r : results) {
      if (r.products == 0) continue;
      count_checked(r.result, r.products);
      if (signed_residue(r.result) != r.want) count_failed();
    }
  }
  return true;
#else
  (void)p, (void)pr, (void)q, (void)qr, (void)g, (void)gr, (void)budget;
  return false;
#endif
}

void prod_combine_done() {
#if TALLISK_HAVE_TRANSFORM
  room.release();
#endif
}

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
  first_failed = nullptr;
}

void prod_set_phase(const char *name) { phase = name; }

prod_check_counts prod_checks() { return {checked.load(), failed.load(), first_failed.load()}; }

bool prod_near(mpz_ptr product, mpz_srcptr a, mpz_srcptr b, mpz_srcptr x, mp_exp_t j, mp_size_t m,
               const prod_budget &budget) {
#if TALLISK_HAVE_TRANSFORM
  auto an = static_cast<mp_size_t>(mpz_size(a)), bn = static_cast<mp_size_t>(mpz_size(b));
  auto xn = static_cast<mp_size_t>(mpz_size(x));
  if (m < 1 || xn + j < 1 || !own_transforms(std::min(an, bn), budget)) return false;
  unsigned depth = tr_depth(static_cast<std::size_t>(std::max({m + 2, an, bn})));
  auto wrap = static_cast<mp_size_t>(std::size_t{1} << depth);
  if (static_cast<std::size_t>(wrap) >= tr_points(static_cast<std::size_t>(an + bn)) || wrap > budget.max_limbs) return false;
  // Room for a's transform and b's, a prime at a time, even for a square:
  // the residue a b modulo 2^(64 N) - 1 goes to b's slice, read no more by
  // then.  It is made as the whole product's would be where that fits: the
  // phase's later and larger products then find it made.
  double *t = own_room(own_room_bytes(depth, false),
                       own_room_bytes(tr_depth(static_cast<std::size_t>(an + bn)), false), budget);
  if (!t) return false;
  mp_srcptr ap = mpz_limbs_read(a), bp = mpz_limbs_read(b);
  tr_product(t, depth, ap, static_cast<std::size_t>(an), bp, static_cast<std::size_t>(bn), static_cast<std::size_t>(wrap));
  auto *w = reinterpret_cast<mp_limb_t *>(t + tr_doubles(depth));
  if (!tr_inverse_wrap(w, t, depth)) return false;
  // approx, and d = w - approx modulo 2^(64 N) - 1: approx's pieces of N
  // limbs taken off in turn, what is borrowed past the top taken off at
  // the bottom (2^(64 N) is 1 there).
  if (j >= 0) {
    mpz_mul_2exp(product, x, static_cast<mp_bitcnt_t>(j) * GMP_NUMB_BITS);
  } else {
    mpz_t view;
    mpz_set(product, mpz_roinit_n(view, mpz_limbs_read(x) - j, xn + j));
  }
  mp_srcptr pp = mpz_limbs_read(product);
  auto pn = static_cast<mp_size_t>(mpz_size(product));
  for (mp_size_t at = 0; at < pn; at += wrap) {
    mp_limb_t borrow = mpn_sub(w, w, wrap, pp + at, std::min(wrap, pn - at));
    while (borrow) borrow = mpn_sub_1(w, w, wrap, borrow);
  }
  // d in [0, 2^(64 N) - 1], where all ones stands for 0 as well; from half
  // of it on, d stands for minus its complement.
  bool below = w[wrap - 1] >> (GMP_NUMB_BITS - 1);
  if (below) mpn_com(w, w, wrap);
  if (w[wrap - 1] != 0) return false;  // beyond the bound: the product is taken whole instead
  mp_size_t dn = wrap - 1;
  while (dn > 0 && w[dn - 1] == 0) dn--;
  mpz_t d;
  mpz_roinit_n(d, w, dn);
  if (below) mpz_sub(product, product, d);
  else mpz_add(product, product, d);
  // The product must agree with its operands modulo 2^61 - 1, as --verify
  // checks products: a claim that did not hold leaves no wrong product.
  return prod_residue(product, check_prime) ==
         mulmod_check(prod_residue(a, check_prime), prod_residue(b, check_prime));
#else
  (void)product, (void)a, (void)b, (void)x, (void)j, (void)m, (void)budget;
  return false;
#endif
}

prod_by::prod_by(mpz_srcptr f, mp_size_t longest, prod_budget budget, mp_size_t wrap)
    : f_(f), budget_(budget) {
#if TALLISK_HAVE_TRANSFORM
  auto fn = static_cast<mp_size_t>(mpz_size(f));
  mp_size_t n = longest + fn;
  if (fn < prod_by_limbs || longest < 1 || n > budget.max_limbs || !own_transforms(std::min(fn, longest), budget))
    return;
  depth_ = tr_depth(static_cast<std::size_t>(n));
  points_ = tr_points(static_cast<std::size_t>(n));
  if (wrap > 0 && !checking.load(std::memory_order_relaxed)) {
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
  if (!prod_room_bytes(bytes + std::max(bytes, room.bytes) + numbers, room.bytes, budget.heap_bytes)) {
    wrap_ = 0;
    return;
  }
  block_ = checked_block(bytes + 64);
  transform_ = aligned_doubles(block_);
  tr_forward(transform_, depth_, mpz_limbs_read(f), static_cast<std::size_t>(fn), points_);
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
    tr_forward(t, depth_, mpz_limbs_read(x), mpz_size(x), points_);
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
      combine_inverse(r, n, t, depth_, points_, sign);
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
  if (double *t = mpz_sgn(x) != 0 ? times_f(x) : nullptr) {
    mp_ptr out = mpz_limbs_write(r, wrap_);
    int closed = tr_inverse_wrap(out, t, depth_);
    assert(closed == 1);
    (void)closed;
    mp_size_t n = wrap_;
    while (n > 0 && out[n - 1] == 0) n--;
    mpz_limbs_finish(r, n);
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
#else
  (void)r, (void)x;
#endif
}

namespace {

// The limbs of u that a product into r takes: its top ones, at most r's
// precision in limbs.
mp_size_t cut_limbs(mpf_srcptr r, mpf_srcptr u) { return std::min<mp_size_t>(std::abs(u->_mp_size), r->_mp_prec); }

// What a float product is known to be near: within 2^-bits of near, in
// proportion.
struct near_value {
  mpf_srcptr near;
  mp_bitcnt_t bits;
};

// r = u v through prod_mul, as mpf_mul rounds; sealed into `seal` when
// given; by way of prod_near where the product is known to be near a value.
void prod_mpf_mul_whole(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget, prod_seal *seal,
                        const near_value *known = nullptr) {
  // GMP gives a float _mp_prec limbs of precision and one more of room.
  mp_size_t un = cut_limbs(r, u), vn = cut_limbs(r, v);
  // The top un and vn limbs, as integers that share the floats' limbs.
  mpz_t a, b, product, top;
  mpz_roinit_n(a, u->_mp_d + std::abs(u->_mp_size) - un, un);
  mpz_roinit_n(b, v->_mp_d + std::abs(v->_mp_size) - vn, vn);
  mpz_init(product);
  product_check check(a, b, seal != nullptr);
  bool near = false;
  if (known && un > 0 && vn > 0) {
    // The integer product a b is within 2^-bits of near's limbs moved to
    // its place, j limbs up (down where j < 0, cut there), so within
    // 2^(64 (un + vn) + 1 - bits) + 1 of that integer: below 2^(64 m).
    mpf_srcptr x = known->near;
    mp_size_t xn = std::abs(x->_mp_size);
    mp_exp_t j = (x->_mp_exp - xn) - (u->_mp_exp - un) - (v->_mp_exp - vn);
    mp_size_t m = un + vn + 1 - static_cast<mp_size_t>(known->bits / GMP_NUMB_BITS);
    mpz_t view;
    near = xn > 0 && prod_near(product, a, b, mpz_roinit_n(view, x->_mp_d, xn), j, m, budget);
  }
  if (!near) prod_mul_unchecked(product, a, b, budget);
  bool right = check.done(product);
  // The product has un + vn limbs, or one fewer when its top one is zero.
  mp_size_t n = static_cast<mp_size_t>(mpz_size(product));
  mp_size_t keep = std::min<mp_size_t>(n, r->_mp_prec + 1);
  mp_srcptr kept = mpz_limbs_read(product) + (n - keep);
  if (seal) *seal = {right, prod_residue(mpz_roinit_n(top, kept, keep), check_prime)};
  mpn_copyi(r->_mp_d, kept, keep);
  r->_mp_size = (u->_mp_size < 0) != (v->_mp_size < 0) ? -keep : keep;
  r->_mp_exp = keep == 0 ? 0 : u->_mp_exp + v->_mp_exp - (un + vn - n);
  mpz_clear(product);
}

}  // namespace

void prod_mpf_mul(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget) {
  mp_size_t un = cut_limbs(r, u), vn = cut_limbs(r, v);
  // The large ones go through prod_mul: to FLINT, and to the check.  On
  // GMP alone, unchecked, mpf_mul multiplies the same limbs.
  bool whole = TALLISK_HAVE_FLINT || checking.load(std::memory_order_relaxed);
  if (whole && std::min(un, vn) >= prod_flint_limbs) return prod_mpf_mul_whole(r, u, v, budget, nullptr);
  mpf_mul(r, u, v);
}

void prod_mpf_mul(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget, prod_seal &seal) {
  prod_mpf_mul_whole(r, u, v, budget, &seal);
}

void prod_mpf_mul_near(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, mpf_srcptr near, mp_bitcnt_t bits, prod_budget budget) {
  mp_size_t un = cut_limbs(r, u), vn = cut_limbs(r, v);
  near_value known{near, bits};
  if (TALLISK_HAVE_FLINT && std::min(un, vn) >= prod_flint_limbs) return prod_mpf_mul_whole(r, u, v, budget, nullptr, &known);
  prod_mpf_mul(r, u, v, budget);
}

bool prod_seal_holds(mpf_srcptr r, const prod_seal &seal) {
  mpz_t limbs;
  return seal.product_right && prod_residue(mpz_roinit_n(limbs, r->_mp_d, std::abs(r->_mp_size)), check_prime) == seal.residue;
}

#if TALLISK_HAVE_FLINT
namespace {

// While alive, threads start with `bytes` of stack unless told otherwise.
class default_stack {
 public:
  explicit default_stack(std::size_t bytes) {
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&saved_) != 0) return;
    pthread_attr_init(&attr);
    set_ = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    if (!set_) pthread_attr_destroy(&saved_);
#else
    (void)bytes;
#endif
  }
  default_stack(const default_stack &) = delete;
  default_stack &operator=(const default_stack &) = delete;
  ~default_stack() {
#if defined(__GLIBC__)
    if (!set_) return;
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
#endif
  }

 private:
#if defined(__GLIBC__)
  pthread_attr_t saved_;
  bool set_ = false;
#endif
};

// The engine's threads only multiply transforms, on little stack.  Small
// stacks keep a full pool's (and its probes') within what the C library
// keeps for reuse, 40 MB: the pool's threads then start on the probes'
// stacks, without an allocation that could fail unseen.
constexpr std::size_t engine_stack_bytes = std::size_t{2} << 20;

}  // namespace
#endif

bool prod_set_threads(int n) {
#if TALLISK_HAVE_FLINT
  // FLINT's own pool waits forever for a thread that fails to start (the
  // pool of the FLINT that scripts/flint.sh builds leaves it out instead):
  // as many are started here first, all at once, so that a limit (of
  // processes, of address space) ends the run with an error rather than
  // after the pool's start.
  default_stack small(engine_stack_bytes);
  {
    std::vector<std::thread> probes;
    try {
      for (int i = 1; i < n; i++) probes.emplace_back([] {});
    } catch (const std::system_error &e) {
      for (std::thread &probe : probes) probe.join();
      throw checked_thread_error(e);
    }
    for (std::thread &probe : probes) probe.join();
  }
  flint_set_num_threads(n);
  // A process slot taken by another process since the probes: the pool has
  // the workers that started.
  auto started = static_cast<int>(std::min<slong>(thread_pool_get_size(global_thread_pool), n - 1));
  if (started < n - 1) {
    std::fprintf(stderr, "tallisk: warning: only %d of the products' %d worker threads could start; they go on with %d\n",
                 started, n - 1, started);
    _flint_set_num_workers(started);
  }
  return started > 0;
#else
  (void)n;
  return false;
#endif
}

#if TALLISK_HAVE_FLINT
// FLINT counts a thread's share as the workers it may wake besides itself;
// a thread it did not start has none.
prod_threads_scope::prod_threads_scope(int n) : was_(flint_get_num_threads()) { _flint_set_num_workers(std::max(n, 1) - 1); }
prod_threads_scope::~prod_threads_scope() { _flint_set_num_workers(was_ - 1); }
#else
prod_threads_scope::prod_threads_scope(int n) : was_(n) {}
prod_threads_scope::~prod_threads_scope() = default;
#endif

void prod_thread_done() {
  prod_combine_done();
#if TALLISK_HAVE_FLINT
  flint_cleanup();
  kept_bytes = 0;
#endif
}

void prod_engine_done() {
#if TALLISK_HAVE_FLINT
  flint_cleanup_master();  // and FLINT's thread pool, which even one thread has
  kept_bytes = 0;
#endif
}

const char *prod_engine() {
#if TALLISK_HAVE_FLINT
  return "FLINT " TALLISK_FLINT_VERSION " (fft_small)";
#else
  return "GMP";
#endif
}

}  // namespace tallisk
