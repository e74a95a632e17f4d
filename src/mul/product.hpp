// The products of large integers.
//
// Every large product of the run goes through prod_mul or prod_mpf_mul: the
// series' combines, the common factors' product trees, the float phase's
// division, square root and final product, and the decimal conversion.  With FLINT 3
// and its small-prime FFT (fft_small) the large ones go to flint_mpn_mul on
// the integers' limbs, which is several times faster than GMP's from a few
// thousand limbs on; below the threshold, and in a build without FLINT, GMP
// multiplies.  The numbers stay GMP's: only the limbs change hands.
#pragma once

#include <cstddef>
#include <cstdint>

#include <gmp.h>

namespace tallisk {

// The smaller operand's limbs from which FLINT multiplies.
constexpr mp_size_t prod_flint_limbs = 1000;
// FLINT's flint_mpn_mul hands products whose smaller operand is below about
// prod_fft_limbs to GMP, while its transform is faster from
// prod_mid_limbs on for results of at least prod_mid_result limbs (the
// README has the figures): those go to the transform directly, when the
// calling thread's products stay on it (prod_threads_scope).
constexpr mp_size_t prod_mid_limbs = 400;
constexpr mp_size_t prod_mid_result = 2000;
constexpr mp_size_t prod_fft_limbs = 2000;

// No cap on a product's size.
constexpr mp_size_t prod_no_limit = mp_size_t{1} << 60;

// What a product may take.  A product whose result would have more than
// max_limbs limbs, or whose transform would take the heap in use past
// heap_bytes, is split into pieces that fit (see product.cpp).  heap_bytes 0
// sets no ceiling; a ceiling needs a heap that can be read.  A run gives its
// products a budget by its size; its threads share the one heap, so they
// share the ceiling too.
//
// With own_transforms, a product whose shorter operand is within the kept
// transforms' range for one product (prod_own_range) is taken on them, in
// the thread's room (transform.h: the operands' residues a prime at a time,
// and the three-prime inverse), split as FLINT's are where it does not fit;
// larger ones stay FLINT's.  The thread keeps both engines' rooms, each
// given back only where a product of the other would not fit beside it
// under the ceiling.  Where the engine spreads its products over threads,
// they are FLINT's.
struct prod_budget {
  mp_size_t max_limbs = prod_no_limit;
  std::size_t heap_bytes = 0;
  bool own_transforms = false;
};

// Whether single products whose operands have up to `limbs` limbs are all
// within the kept transforms' range: false in a build without them.
bool prod_own_range(mp_size_t limbs);

// r = a b; r may be a or b, and a may be b.
void prod_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, prod_budget budget = {});

// x = x / d and y = y / d, for an odd d > 0 that divides both: the
// quotients of mpz_divexact.  With kept transforms, and d of
// prod_divexact_limbs limbs or more, by Hensel's division in blocks of n
// limbs, the power of two at or above d's length: the quotient's next
// block is the remainder's low limbs times d's inverse modulo 2^(64 n), and
// the remainder loses that block times d, whose low limbs are known and the
// rest taken modulo 2^(64 n) - 1, at half the points.  The transforms of d
// and of its inverse are taken once for every block of both numbers;
// within the budget's cap and ceiling, else mpz_divexact.  The remainder must end at 0 (a consistency check); under
// --verify the quotients are checked as products, q d = x.
void prod_divexact(mpz_ptr x, mpz_ptr y, mpz_srcptr d, prod_budget budget);
constexpr mp_size_t prod_divexact_limbs = 150;

// The products of a combine, each operand transformed once: p = p pr,
// q = q pr + g qr, and g = g gr when gr is not null (transform.h).  Q's two
// products are summed before their one inverse: nine transforms where the
// four products take twelve.  Returns false, having changed nothing, where
// the combine cannot go so: a build without kept transforms, the engine on
// threads of its own, an operand shorter than prod_combine_limbs or beyond
// the transforms' range, or a budget whose cap or ceiling the transforms'
// room would pass.  The caller then multiplies one product at a time.
bool prod_combine(mpz_ptr p, mpz_srcptr pr, mpz_ptr q, mpz_srcptr qr, mpz_ptr g, mpz_srcptr gr, prod_budget budget);
// The shortest operand that prod_combine takes.
constexpr mp_size_t prod_combine_limbs = 100;
// Gives back the room the calling thread keeps for the kept transforms of
// prod_combine and prod_divexact, that of the largest since.
void prod_combine_done();

// Products by one factor, whose transform is taken once for all of them:
// r = x f for each x of up to `longest` limbs given to mul, as prod_mul
// makes it.  On the kept transforms (where prod_mul would take f's
// products on them, and f has prod_by_limbs limbs or more) f's transform
// is made in a block of its own at the points that hold the longest
// product, and each product then takes two transforms where it took three:
// x's forward one and the inverse.  Where that does not fit the budget's
// ceiling or cap, or x is longer than said, each product is prod_mul's.
//
// With `wrap`, the caller wants each product only modulo 2^(64 N) - 1 for
// some N of at least `wrap` limbs: where the power of two N at or above it
// takes fewer points than the whole longest product, and the products are
// not being checked (prod_set_checking), f's transform is taken at all N
// points, where each product wraps around (mul_wrapped).  f must outlive
// the object.  The conversion multiplies all the blocks of a level by the
// same power, and wants only the middle of each product.
class prod_by {
 public:
  prod_by(mpz_srcptr f, mp_size_t longest, prod_budget budget, mp_size_t wrap = 0);
  ~prod_by();
  prod_by(const prod_by &) = delete;
  prod_by &operator=(const prod_by &) = delete;

  // r = x f; r may be x.  Not where wrapped().
  void mul(mpz_ptr r, mpz_srcptr x) const;
  // The N of the wrapped products, or 0 where they are whole.
  mp_size_t wrapped() const { return wrap_; }
  // r = x f modulo 2^(64 N) - 1, in [0, 2^(64 N) - 1), for x >= 0 of at
  // most N limbs, N = wrapped() > 0; r may be x.
  void mul_wrapped(mpz_ptr r, mpz_srcptr x) const;
  // Whether f's transform is kept.
  bool kept() const { return transform_ != nullptr; }

 private:
  mpz_srcptr f_;
  prod_budget budget_;
  void *block_ = nullptr;
  double *transform_ = nullptr;
  unsigned depth_ = 0;
  std::size_t points_ = 0;
  mp_size_t wrap_ = 0;
  // x's transform times f's, in the thread's room; null where the room
  // does not fit.
  double *times_f(mpz_srcptr x) const;
};
// The shortest factor whose transform prod_by keeps.  Two transforms a
// product pay below the sizes where a single product's three do
// (bench/results/tuning.md).
constexpr mp_size_t prod_by_limbs = 100;

// r = u v for floats, rounded as GMP's mpf_mul rounds, which the float
// phase's error bounds assume: the operands are cut to r's precision in limbs
// and the product to one limb more, each cut below one unit of r's
// mpf_get_prec.  r may be u or v, and u may be v.
void prod_mpf_mul(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget = {});

// product = a b for a, b > 0 whose product is known to lie within 2^(64 m)
// of approx = x 2^(64 j) (cut to an integer where j < 0), by way of the
// product modulo 2^(64 N) - 1 on the kept transforms (tr_inverse_wrap): N,
// the power of two at or above m + 2 and the operands' lengths, is fewer
// points than the whole product takes, and the limbs that wrap around
// follow from approx.  With d the residue of a b - approx in (-(2^(64 N) -
// 1) / 2, (2^(64 N) - 1) / 2], below 2^(64 m) in size, the product is
// approx + d, and it must agree with a and b modulo 2^61 - 1.  False where
// it does not, or the product is not within the kept transforms' range,
// takes no fewer points so, or its room would pass the budget; product is
// then left to be made anew.
bool prod_near(mpz_ptr product, mpz_srcptr a, mpz_srcptr b, mpz_srcptr x, mp_exp_t j, mp_size_t m,
               const prod_budget &budget);

// prod_mpf_mul for a product known to lie within 2^-bits of near, in
// proportion, which is what lets it take fewer points: the same result.
// On the kept transforms the product is taken modulo 2^(64 N) - 1 for a
// power of two N below the whole product's points, and the limbs that wrap
// around follow from near (prod_near): for the Newton steps
// whose products are known to be near 1 or near the numerator.
void prod_mpf_mul_near(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, mpf_srcptr near, mp_bitcnt_t bits,
                       prod_budget budget = {});

// What a sealed product leaves for a later check: whether the product
// agreed with its operands modulo the products' check prime (below), and
// its result's limbs modulo that prime as the product left them.  Any later
// change of a bit of the result shows against the residue.
struct prod_seal {
  bool product_right = false;
  std::uint64_t residue = 0;
};
// prod_mpf_mul, through prod_mul at any size, and sealed into `seal`.
void prod_mpf_mul(mpf_ptr r, mpf_srcptr u, mpf_srcptr v, prod_budget budget, prod_seal &seal);
// Whether the sealed product was right and r still holds what it left.
bool prod_seal_holds(mpf_srcptr r, const prod_seal &seal);

// The check of --verify: with it on, every product whose operands have
// prod_mid_limbs limbs or more compares its result modulo 2^61 - 1 with
// the product of the operands' residues (prod_residue, which shares nothing
// with the transforms), and counts the ones that disagree, naming
// the phase (prod_set_phase) of the first.  Turning it on clears the counts.
void prod_set_checking(bool on);
void prod_set_phase(const char *name);  // e.g. "the series"
// The calling thread's products are of phase `name` whatever the run's
// (null: the run's), for work beside the run's.
void prod_set_thread_phase(const char *name);
struct prod_check_counts {
  std::uint64_t checked = 0;
  // The conversion's wrapped products (prod_by::mul_wrapped), each modulo
  // 2^(64 N) - 1, compared modulo 2^64 - 1, which divides it.
  std::uint64_t wrapped = 0;
  std::uint64_t failed = 0;
  const char *first_failed = nullptr;  // the phase of the first that failed
};
prod_check_counts prod_checks();

// |x| modulo p < 2^62: for 2^61 - 1 by shifts and adds, sixteen limbs a
// step; for any other, GMP's mpn_mod_1 where a limb holds p.
std::uint64_t prod_residue(mpz_srcptr x, std::uint64_t p);

// The heap's bytes in use, as glibc counts them (mallinfo2), and whether
// that count sees this process's heap: not without glibc, nor under a
// sanitizer's allocator, which keeps its own books.
std::size_t prod_heap_in_use();
bool prod_heap_readable();
// Gives the whole free pages inside the heap back to the system (glibc's
// malloc_trim): freed blocks otherwise stay in memory until reused.
void prod_heap_trim();

// The smallest cap that threads share out: below it the pieces of a split
// product would no longer be FLINT's.
constexpr mp_size_t prod_min_cap = 8 * prod_flint_limbs;

// The budget of one of two products that run at once: half the cap each, so
// that their transforms together take no more than one product's.
constexpr prod_budget prod_halve(prod_budget budget) {
  budget.max_limbs = budget.max_limbs / 2 > prod_min_cap ? budget.max_limbs / 2 : prod_min_cap;
  return budget;
}

// The room FLINT's transform takes for a product of n limbs, as measured
// (7.5 times the product's bytes and its tables), rounded up.
constexpr std::size_t prod_transform_bytes(mp_size_t n) {
  return static_cast<std::size_t>(n) * sizeof(mp_limb_t) * 8 + (std::size_t{1} << 19);
}

// Lets the engine's large products use up to n threads of its own (FLINT's
// thread pool); 1 keeps every product on the calling thread.  Returns
// whether the engine now spreads a large product over threads of its own:
// then products that could run at once run better one after the other,
// each with every thread, and with one transform's room at a time.
bool prod_set_threads(int n);

// While one is in scope, the calling thread's products may spread over n
// threads: n - 1 of the engine's pool, as prod_set_threads set it up.  A
// threaded run's parts each take their share, since a thread of its own
// starts with none; with 1, a part's products stay on its thread, and its
// combines and exact divisions keep their transforms as a single-threaded
// run's do.
class prod_threads_scope {
 public:
  explicit prod_threads_scope(int n);
  prod_threads_scope(const prod_threads_scope &) = delete;
  prod_threads_scope &operator=(const prod_threads_scope &) = delete;
  ~prod_threads_scope();

 private:
  int was_;
};

// Gives back what the engine keeps for the calling thread: FLINT keeps the
// room of its largest transform so far, per thread, for the next product.
// A helper thread calls it before it ends, and a run after each phase whose
// products were its largest.
void prod_thread_done();

// Gives back the engine's room for this thread when it goes out of scope;
// every task_thread's work runs inside one (threads.hpp), so that the room
// goes back however the work ends.
struct engine_room_guard {
  engine_room_guard() = default;
  engine_room_guard(const engine_room_guard &) = delete;
  engine_room_guard &operator=(const engine_room_guard &) = delete;
  ~engine_room_guard() { prod_thread_done(); }
};

// Gives back all that the engine keeps, its thread pool too, when a run ends.
void prod_engine_done();

// The engine of the large products, for --version: "GMP" or "FLINT 3.x.y
// (fft_small)".
const char *prod_engine();

}  // namespace tallisk
