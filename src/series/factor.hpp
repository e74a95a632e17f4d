// Factor arithmetic on small odd numbers and the integers built from them.
//
// A table of smallest prime factors over the odd numbers below a bound lets
// any of them be factored by following links: one table read per distinct
// prime, no division.  Integers are then held as factor lists (odd primes in
// ascending order with their exponents), multiplied by merging, and two of
// them lose their common factor by one scan of both lists; that factor is
// multiplied out as a balanced product tree and divided from the big integers.
//
// A list owns one heap block: the primes in its first half, the exponents in
// its second, each with a spare slot where a merge marks the list's end
// (fac_place).  An in-place product is merged into the scratch list `fmul`
// and the two records are exchanged, so blocks change hands and only the
// record is a stable handle.  Lists are passed by pointer and the scratch lists are
// arrays of one, in the manner of GMP's mpz_t: `fac_mul(w, fpstack + l, w.ftmp)`.
//
// The table is built once per run and only read after that, so every worker
// thread shares it; each worker has its own scratch (fac_work).
//
// The program's names live in namespace tallisk, not least because glibc
// declares a C function fmul of its own.
#pragma once

#include <cstdint>

#include <gmp.h>

#include "mul/product.hpp"

namespace tallisk {

// The odd number N = 2i + 1 at index i: its smallest prime p, the exponent of
// p in N, and the index of N / p^e (0 when that is 1).  Entry 0 is the number
// 1 and holds (1, 1, 0).
struct sieve_entry {
  std::uint32_t min_prime;
  std::uint32_t min_prime_exp;
  std::uint32_t rest_index;
};

// The bound a run of `terms` terms needs: its largest factored number is
// 6 terms - 1, and every run factors 10005.
std::int64_t sieve_bound(std::int64_t terms);

// Fills the n / 2 entries of s for the odd numbers below n.  n is even and at
// least 2.
void build_sieve(std::int64_t n, sieve_entry *s);
// The same table with up to `threads` threads, each filling a part of it.
void build_sieve(std::int64_t n, sieve_entry *s, int threads);

// The table for the odd numbers below sieve_size, which owns its entries.
struct fac_sieve {
  // Built for the odd numbers below n, with up to `threads` threads.
  explicit fac_sieve(std::int64_t n, int threads = 1);
  ~fac_sieve() { release(); }
  fac_sieve(const fac_sieve &) = delete;
  fac_sieve &operator=(const fac_sieve &) = delete;
  // Gives the entries back once the last number is factored.
  void release();
  // The entries from .. to - 1 will not be read again: the whole pages among
  // them go back to the system.  Their addresses stay valid, and read as 0.
  // Threads may give back disjoint ranges while others read the rest.
  // Returns the first entry from `from` on that is not wholly given back.
  std::int64_t release(std::int64_t from, std::int64_t to) const;

  std::int64_t sieve_size;  // every number the table factors is below it; even
  sieve_entry *sieve;       // sieve_size / 2 entries
};

struct fac_list {
  std::uint32_t max_facs;   // slots in the block, and one spare past them
  std::uint32_t used_facs;  // slots in use, from 0
  std::uint32_t *primes;    // the block; odd primes, strictly ascending
  std::uint32_t *exps;      // primes + max_facs + 1
};

// The entries of a block for n slots, and the empty list of n slots on
// one: the primes first, the exponents after them and the spare slot.
constexpr std::size_t fac_block_entries(std::uint32_t n) { return 2 * (std::size_t{n} + 1); }
inline fac_list fac_place(std::uint32_t *block, std::uint32_t n) { return {n, 0, block, block + n + 1}; }

void fac_init(fac_list *f);                      // 32 slots, empty
void fac_init_size(fac_list *f, std::int32_t n); // n slots (at least 32), empty
void fac_clear(fac_list *f);                     // releases the block
void fac_reset(fac_list *f);                     // empty, block kept
void fac_release(fac_list *f);                   // empty, back to 32 slots
// Makes room for n slots; a list that grows loses its content (nothing is
// copied), one that is large enough is not touched at all.
void fac_resize(fac_list *f, std::uint32_t n);
// f = base^power; base is odd (or 0 or 1) and below the table's sieve_size.
void fac_set_bp(const fac_sieve &table, fac_list *f, std::uint32_t base, std::int32_t power);
void fac_compact(fac_list *f);                   // drops the exponents 0
void fac_show(const fac_list *f);                // "3^2 5 " and a newline

// A worker's factor arithmetic: the table it reads and its own scratch.
struct fac_work {
  explicit fac_work(const fac_sieve &table);
  ~fac_work();
  fac_work(const fac_work &) = delete;
  fac_work &operator=(const fac_work &) = delete;

  const fac_sieve &table;
  // ftmp holds base^power on its way into a list, and is the target of
  // the second merge when two run side by side (fac_mul_both) and of a
  // leaf's first merge of G's factors; fmul is the target of every other
  // merge and of the common-prime scan.
  fac_list ftmp[1];
  fac_list fmul[1];
  mpz_t gcd;  // the common factor of the last removal
};

// r = f * g; r is neither f nor g and has room for the product.
void fac_mul2(fac_list *r, const fac_list *f, const fac_list *g);

// One step of a merge: the smaller prime goes first, both exponents when
// the primes meet; without branches, since which list leads changes from
// one entry to the next.  The caller has checked that r has room.
inline void fac_merge_step(const std::uint32_t *fp, const std::uint32_t *fe, const std::uint32_t *gp,
                           const std::uint32_t *ge, std::uint32_t *rp, std::uint32_t *re, std::uint32_t &i,
                           std::uint32_t &j, std::uint32_t &k) {
  std::uint32_t p = fp[i], q = gp[j];
  std::uint32_t from_f = p <= q, from_g = q <= p;
  rp[k] = from_f ? p : q;
  re[k] = (fe[i] & (0u - from_f)) + (ge[j] & (0u - from_g));
  k++;
  i += from_f;
  j += from_g;
}

// Marks the end of f's primes with one above them all, in the spare slot
// past its last: a merge then runs to the end of both lists in one loop,
// the ended list never leading.
inline void fac_end_mark(const fac_list *f) { f->primes[f->used_facs] = UINT32_MAX; }

// r = f * g where r has room for both lists whole, in the caller's code:
// for the few primes of a term, whose merges would otherwise cost more in
// the call than in the steps.
inline void fac_mul2_room(fac_list *r, const fac_list *f, const fac_list *g) {
  const std::uint32_t *const fp = f->primes, *const fe = f->exps, *const gp = g->primes, *const ge = g->exps;
  std::uint32_t *const rp = r->primes, *const re = r->exps;
  const std::uint32_t both = f->used_facs + g->used_facs;
  fac_end_mark(f);
  fac_end_mark(g);
  std::uint32_t i = 0, j = 0, k = 0;
  while (i + j < both) fac_merge_step(fp, fe, gp, ge, rp, re, i, j, k);
  r->used_facs = k;
}
// f = f * g, by way of w.fmul; neither operand is w.fmul.
void fac_mul(fac_work &w, fac_list *f, const fac_list *g);
// r1 = f1 * g1 and r2 = f2 * g2, the two merges side by side, which is
// faster than one after the other; r1 and r2 are neither operand and have
// room for their products.
void fac_mul2_both(fac_list *r1, const fac_list *f1, const fac_list *g1, fac_list *r2, const fac_list *f2,
                   const fac_list *g2);
// f1 = f1 * g1 and f2 = f2 * g2 side by side, by way of w.fmul and w.ftmp;
// no operand is either scratch list, and f1 is not f2.
void fac_mul_both(fac_work &w, fac_list *f1, const fac_list *g1, fac_list *f2, const fac_list *g2);
// f = f * base^power, by way of w.ftmp and w.fmul.
void fac_mul_bp(fac_work &w, fac_list *f, std::uint32_t base, std::int32_t power);

// Divides the integers x and y by their common factor, as the lists fx and fy
// describe them, and takes that factor out of both lists; w.gcd receives it.
// `budget` is what the factor's products may take (prod_mul).
void fac_remove_gcd(fac_work &w, mpz_t x, fac_list *fx, mpz_t y, fac_list *fy, const prod_budget &budget = {});
// r = product of w.fmul's prime powers at the indices a .. b-1.
void bs_mul(fac_work &w, mpz_t r, std::int32_t a, std::int32_t b, const prod_budget &budget = {});

}  // namespace tallisk
