// The large products' internals, shared by the files of mul/ and by no
// one else: the engine's rooms (FLINT's, estimated per thread, and the kept
// transforms' own), the dispatch between FLINT, GMP and the kept
// transforms, and the check of every product modulo 2^61 - 1 under
// --verify.  The public interface is mul/product.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <gmp.h>

#include "arith/residue.hpp"
#include "mul/product.hpp"
#include "sys/alloc.hpp"
#include "sys/spill.hpp"

#ifndef TALLISK_HAVE_FLINT
#define TALLISK_HAVE_FLINT 0
#endif

namespace tallisk::mul_internal {

#if TALLISK_HAVE_FLINT
// The transform room FLINT keeps for this thread, as estimated: that of the
// largest product since it was last given back.
std::size_t &thread_kept_bytes();

// Whether the calling thread's products spread over threads of the
// engine's: its share of them (prod_set_threads, prod_threads_scope) is
// more than itself.  Then the mid-sized ones stay with flint_mpn_mul.
bool spread();

// Whether |a| |b|, an >= bn, goes to the transform directly.
bool prod_mid(mp_size_t an, mp_size_t bn);

// Whether `need` bytes of transforms, of which the thread keeps `kept`, fit
// under the heap ceiling `limit`; prod_room: whether a product of n limbs
// may go to FLINT whole under it.
bool prod_room_bytes(std::size_t need, std::size_t kept, std::size_t limit);
bool prod_room(mp_size_t n, std::size_t limit);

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
inline double *aligned_doubles(void *block) {
  auto at = reinterpret_cast<std::uintptr_t>(block);
  return reinterpret_cast<double *>((at + 63) & ~std::uintptr_t{63});
}

struct combine_room {
  void *block = nullptr;
  std::size_t bytes = 0;

  double *take(std::size_t need) {
    if (need > bytes) {
      release();
      spill_short_scope transforms;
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

combine_room &thread_room();

// r = the integer of n limbs whose transform is t, at `bits` a
// coefficient, times `sign`.
void combine_inverse(mpz_ptr r, mp_size_t n, double *t, unsigned depth, std::size_t points, unsigned bits, int sign);

// Whether the thread's single products of budget take the kept transforms
// where their shorter operand has bn limbs.
bool own_transforms(mp_size_t bn, const prod_budget &budget);
// The same for products of any length, their range left to the caller.
bool own_thread(const prod_budget &budget);

// Gives back FLINT's room, if the thread holds any.
bool flint_room_back();

// The room of a single product's kept transforms at this depth.
std::size_t own_room_bytes(unsigned depth, bool square);

// The thread's room of at least `need` bytes, made as `want` where that
// fits under the budget's ceiling too; null where even `need` does not fit.
double *own_room(std::size_t need, std::size_t want, const prod_budget &budget);
#endif

// |a| |b| for an >= bn, split until each piece fits the budget; r may be a
// or b.
void prod_abs(mpz_ptr r, mpz_srcptr a, mp_size_t an, mpz_srcptr b, mp_size_t bn, prod_budget budget);
#endif

// The products' check (prod_set_checking): a 61-bit prime, and what it found.
constexpr std::uint64_t check_prime = mersenne61;
extern std::atomic<bool> checking;
extern std::atomic<const char *> phase;
extern std::atomic<std::uint64_t> checked, failed, wrapped;
extern std::atomic<const char *> first_failed;

// Whether a b is large enough for the engine (and for the products'
// check): below it, a product is GMP's own.
bool engine_sized(mpz_srcptr a, mpz_srcptr b);

// r = a b, by the engine where a and b are large enough, unchecked.
void prod_mul_unchecked(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, prod_budget budget);

inline std::uint64_t mulmod_check(std::uint64_t a, std::uint64_t b) { return mulmod(a, b, check_prime); }

#if TALLISK_HAVE_TRANSFORM
// x modulo the check prime, with its sign.
std::uint64_t signed_residue(mpz_srcptr x);
#endif

// Counts `products` checked products whose result is r, once the tests'
// hook has had its chance to spoil it.
void count_checked(mpz_ptr r, std::uint64_t products);

// Counts a check that failed, and names its phase if it is the first.
void count_failed();

#if TALLISK_HAVE_TRANSFORM
// x >= 0 modulo 2^64 - 1 (the sum of its limbs), and a b modulo it.
std::uint64_t residue64(mpz_srcptr x);
std::uint64_t mulmod64(std::uint64_t a, std::uint64_t b);
#endif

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
bool prod_mul_checked(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, prod_budget budget, bool always);

}  // namespace tallisk::mul_internal
