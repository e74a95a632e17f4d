#include "series/factor.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "sys/alloc.hpp"
#include "sys/numbers.hpp"
#include "mul/product.hpp"
#include "mul/threads.hpp"

namespace tallisk {

namespace {
constexpr std::uint32_t min_facs = 32;
// 10005 = 640320 / 64 = 3 5 23 29, factored at every leaf.
constexpr std::int64_t min_sieve = 10006;
// Entries per thread below which a table is not worth sharing out.
constexpr std::int64_t sieve_part_entries = std::int64_t{1} << 18;
}  // namespace

std::int64_t sieve_bound(std::int64_t terms) { return std::max(6 * terms, min_sieve); }

void build_sieve(std::int64_t n, sieve_entry *s) {
  auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  std::int64_t entries = n / 2;
  std::fill(s, s + entries, sieve_entry{0, 0, 0});
  s[0].min_prime = 1;
  s[0].min_prime_exp = 1;

  for (std::int64_t i = 3; i <= n; i += 2) {
    std::int64_t j = (i - 1) / 2;
    if (s[j].min_prime != 0) continue;  // composite, filled by its smallest prime
    s[j].min_prime = static_cast<std::uint32_t>(i);
    s[j].min_prime_exp = 1;
    if (i > r || i * i > n) continue;

    // m runs over the odd multiples of i from i^2, u over the entries of m / i.
    // When i divides m / i, that cofactor is i itself or a multiple already
    // passed in this loop, so its exponent and link are complete.
    std::int64_t u = j;
    for (std::int64_t m = i * i; m <= n; m += 2 * i, u++) {
      sieve_entry &e = s[(m - 1) / 2];
      if (e.min_prime != 0) continue;  // a smaller prime got here first
      e.min_prime = static_cast<std::uint32_t>(i);
      if (s[u].min_prime == i) {
        e.min_prime_exp = s[u].min_prime_exp + 1;
        e.rest_index = s[u].rest_index;
      } else {
        e.min_prime_exp = 1;
        e.rest_index = static_cast<std::uint32_t>(u);
      }
    }
  }
}

// The entries lo .. hi of the table below n, given the odd primes up to
// sqrt(n).  A composite's exponent and link come from dividing out its
// smallest prime rather than from the entry of its cofactor, which may lie
// in another thread's part and not be filled yet; the numbers left unmarked
// are the primes.  The part is filled a segment at a time, every prime over
// one segment before the next: each page is written while it is in the
// cache, and only then, which also keeps a table in a scratch file from
// being written back to disk once for every small prime.
static void sieve_part(std::int64_t n, sieve_entry *s, std::int64_t lo, std::int64_t hi,
                       const std::vector<std::uint32_t> &primes) {
  constexpr std::int64_t segment = std::int64_t{1} << 15;  // entries: 384 KB
  for (std::int64_t from = lo; from < hi; from += segment) {
    std::int64_t to = std::min(hi, from + segment);
    std::fill(s + from, s + to, sieve_entry{0, 0, 0});
    for (std::int64_t p : primes) {
      // The first odd multiple of p from p^2 whose entry is in the segment;
      // a larger prime's p^2 lies farther still.
      if (p * p >= n || (p * p - 1) / 2 >= to) break;
      std::int64_t m = std::max(p * p, 2 * from + 1);
      m = (m + p - 1) / p * p;
      if (m % 2 == 0) m += p;
      for (; m < n && (m - 1) / 2 < to; m += 2 * p) {
        sieve_entry &e = s[(m - 1) / 2];
        if (e.min_prime != 0) continue;  // a smaller prime got here first
        std::int64_t rest = m / p;
        std::uint32_t exp = 1;
        while (rest % p == 0) rest /= p, exp++;
        e = {static_cast<std::uint32_t>(p), exp, static_cast<std::uint32_t>((rest - 1) / 2)};
      }
    }
    for (std::int64_t j = from; j < to; j++)
      if (s[j].min_prime == 0) s[j] = {static_cast<std::uint32_t>(2 * j + 1), 1, 0};  // entry 0 too: (1, 1, 0)
  }
}

void build_sieve(std::int64_t n, sieve_entry *s, int threads) {
  std::int64_t entries = n / 2;
  // In segments even on one thread, once the table is past the caches.
  threads = static_cast<int>(std::min<std::int64_t>(threads, entries / sieve_part_entries));
  if (threads < 1) return build_sieve(n, s);
  // The odd primes up to sqrt(n), from a table of their own.
  auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) r--;
  while ((r + 1) * (r + 1) <= n) r++;
  std::int64_t small_n = r + 2 - r % 2;
  std::vector<sieve_entry> small(static_cast<std::size_t>(small_n / 2));
  build_sieve(small_n, small.data());
  std::vector<std::uint32_t> primes;
  for (std::int64_t i = 3; i <= r; i += 2)
    if (small[static_cast<std::size_t>(i / 2)].min_prime == i) primes.push_back(static_cast<std::uint32_t>(i));
  std::vector<std::unique_ptr<task_thread>> helpers;
  for (int t = 1; t < threads; t++)
    helpers.push_back(std::make_unique<task_thread>(
        [&, t] { sieve_part(n, s, entries * t / threads, entries * (t + 1) / threads, primes); }));
  sieve_part(n, s, 0, entries / threads, primes);
  for (auto &helper : helpers) helper->join();
}

fac_sieve::fac_sieve(std::int64_t n, int threads)
    : sieve_size(n), sieve(checked_block_array<sieve_entry>(static_cast<std::size_t>(n / 2))) {
  build_sieve(n, sieve, threads);
}

void fac_sieve::release() {
  checked_release(sieve);
  sieve = nullptr;
}

std::int64_t fac_sieve::release(std::int64_t from, std::int64_t to) const {
#if defined(MADV_DONTNEED)
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto base = reinterpret_cast<std::uintptr_t>(sieve);
  std::uintptr_t lo = (base + from * sizeof(sieve_entry) + page - 1) / page * page;
  std::uintptr_t hi = (base + to * sizeof(sieve_entry)) / page * page;
  if (hi <= lo) return from;
  // A table in a scratch file gives its pages and their room on disk back
  // (MADV_REMOVE), so that they are never written back; in memory, the
  // pages go back to the system.
#if defined(MADV_REMOVE)
  if (madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_REMOVE) != 0)
#endif
    madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_DONTNEED);
  // The entry that reaches past the last page given back.
  return static_cast<std::int64_t>((hi - base) / sizeof(sieve_entry));
#else
  (void)to;
  return from;
#endif
}

static void fac_alloc(fac_list *f, std::uint32_t n) {
  n = std::max(n, min_facs);
  *f = fac_place(checked_block_array<std::uint32_t>(fac_block_entries(n)), n);
}

void fac_init(fac_list *f) { fac_alloc(f, min_facs); }

void fac_init_size(fac_list *f, std::int32_t n) {
  fac_alloc(f, n < static_cast<std::int32_t>(min_facs) ? min_facs : static_cast<std::uint32_t>(n));
}

void fac_clear(fac_list *f) { checked_release(f->primes); }

void fac_reset(fac_list *f) { f->used_facs = 0; }

void fac_release(fac_list *f) {
  if (f->max_facs == min_facs) {
    f->used_facs = 0;
    return;
  }
  checked_release(f->primes);
  fac_init(f);
}

void fac_resize(fac_list *f, std::uint32_t n) {
  if (f->max_facs >= n) return;
  checked_release(f->primes);
  fac_alloc(f, n);
}

void fac_set_bp(const fac_sieve &table, fac_list *out, std::uint32_t base, std::int32_t power) {
  const std::int64_t sieve_size = table.sieve_size;
  const sieve_entry *sieve = table.sieve;
  assert(base<sieve_size);
  // f is a copy of out's record, kept in registers: the stores below go to
  // its block, which the compiler would otherwise assume may change it.
  const fac_list f[1] = {*out};
  std::uint32_t i = 0;
  for (std::uint32_t idx = base >> 1; idx != 0;) {
    const sieve_entry e = sieve[idx];
    i++;
    assert(i<=f[0].max_facs);
    f->primes[i - 1] = e.min_prime;
    f->exps[i - 1] = static_cast<std::uint32_t>(power) * e.min_prime_exp;
    idx = e.rest_index;
  }
  out->used_facs = i;
}

void fac_compact(fac_list *f) {
  std::uint32_t *const primes = f->primes, *const exps = f->exps;
  const std::uint32_t used = f->used_facs;
  // Every pair is written at w, and kept by moving w on only when its
  // exponent is not 0: no branch on which ones are.
  std::uint32_t w = 0;
  for (std::uint32_t i = 0; i < used; i++) {
    std::uint32_t p = primes[i], e = exps[i];
    primes[w] = p;
    exps[w] = e;
    w += e != 0;
  }
  f->used_facs = w;
}

void fac_show(const fac_list *f) {
  for (std::uint32_t i = 0; i < f->used_facs; i++) {
    if (f->exps[i] == 1)
      std::printf("%ld ", static_cast<long>(f->primes[i]));
    else
      std::printf("%ld^%ld ", static_cast<long>(f->primes[i]), static_cast<long>(f->exps[i]));
  }
  std::putchar('\n');
}

namespace {

// out = f * g from entry i of f, j of g and k of out on.  The records'
// fields are read into registers: the stores go to out's block, and the
// compiler would otherwise read every field again after each.  r is a copy
// of out's record, which those stores cannot change, as in fac_set_bp.
void merge_from(fac_list *out, const fac_list *f, const fac_list *g, std::uint32_t i, std::uint32_t j,
                std::uint32_t k) {
  const fac_list r[1] = {*out};
  const std::uint32_t *const fp = f->primes, *const fe = f->exps, *const gp = g->primes, *const ge = g->exps;
  const std::uint32_t both = f->used_facs + g->used_facs;
  std::uint32_t *const rp = r[0].primes, *const re = r[0].exps;
  fac_end_mark(f);
  fac_end_mark(g);
  // Each step takes one entry of either list or one of each, so i + j
  // reaches both lengths' sum at the end.  Entry k of r is checked against
  // r's capacity before it is written, unless r has room for both lists
  // whole.  (The lambda's k shadows the slot k on purpose: the check keeps
  // its text, "k<=r[0].max_facs".)
  auto check = [&r](std::uint32_t k) { assert(k<=r[0].max_facs); };
  if (both <= r[0].max_facs) {
    while (i + j < both) fac_merge_step(fp, fe, gp, ge, rp, re, i, j, k);
  } else {
    while (i + j < both) {
      check(k + 1);
      fac_merge_step(fp, fe, gp, ge, rp, re, i, j, k);
    }
  }
  out->used_facs = k;
}

}  // namespace

void fac_mul2(fac_list *r, const fac_list *f, const fac_list *g) { merge_from(r, f, g, 0, 0, 0); }

void fac_mul2_both(fac_list *r1, const fac_list *f1, const fac_list *g1, fac_list *r2, const fac_list *f2,
                   const fac_list *g2) {
  // A merge's time is the wait, at each step, on the loads of the entries
  // that the step before chose: two side by side overlap their waits.
  // While both go on, with room for both lists whole in each target.
  std::uint32_t i1 = 0, j1 = 0, k1 = 0, i2 = 0, j2 = 0, k2 = 0;
  const std::uint32_t nf1 = f1->used_facs, ng1 = g1->used_facs, nf2 = f2->used_facs, ng2 = g2->used_facs;
  if (std::uint64_t{nf1} + ng1 <= r1->max_facs && std::uint64_t{nf2} + ng2 <= r2->max_facs) {
    const std::uint32_t *const fp1 = f1->primes, *const fe1 = f1->exps, *const gp1 = g1->primes, *const ge1 = g1->exps;
    const std::uint32_t *const fp2 = f2->primes, *const fe2 = f2->exps, *const gp2 = g2->primes, *const ge2 = g2->exps;
    std::uint32_t *const rp1 = r1->primes, *const re1 = r1->exps, *const rp2 = r2->primes, *const re2 = r2->exps;
    const std::uint32_t both1 = nf1 + ng1, both2 = nf2 + ng2;
    for (const fac_list *f : {f1, g1, f2, g2}) fac_end_mark(f);
    while (i1 + j1 < both1 && i2 + j2 < both2) {
      fac_merge_step(fp1, fe1, gp1, ge1, rp1, re1, i1, j1, k1);
      fac_merge_step(fp2, fe2, gp2, ge2, rp2, re2, i2, j2, k2);
    }
  }
  merge_from(r1, f1, g1, i1, j1, k1);
  merge_from(r2, f2, g2, i2, j2, k2);
}

fac_work::fac_work(const fac_sieve &t) : table(t) {
  fac_init(ftmp);
  fac_init(fmul);
  mpz_init(gcd);
}

fac_work::~fac_work() {
  fac_clear(ftmp);
  fac_clear(fmul);
  mpz_clear(gcd);
}

void fac_mul(fac_work &w, fac_list *f, const fac_list *g) {
  fac_list *fmul = w.fmul;
  fac_resize(fmul, f->used_facs + g->used_facs);
  fac_mul2(fmul, f, g);
  std::swap(*f, *fmul);
}

void fac_mul_both(fac_work &w, fac_list *f1, const fac_list *g1, fac_list *f2, const fac_list *g2) {
  fac_list *fmul = w.fmul, *ftmp = w.ftmp;
  fac_resize(fmul, f1->used_facs + g1->used_facs);
  fac_resize(ftmp, f2->used_facs + g2->used_facs);
  fac_mul2_both(fmul, f1, g1, ftmp, f2, g2);
  std::swap(*f1, *fmul);
  std::swap(*f2, *ftmp);
}

void fac_mul_bp(fac_work &w, fac_list *f, std::uint32_t base, std::int32_t power) {
  fac_set_bp(w.table, w.ftmp, base, power);
  fac_mul(w, f, w.ftmp);
}

void fac_remove_gcd(fac_work &w, mpz_t x, fac_list *fx, mpz_t y, fac_list *fy, const prod_budget &budget) {
  fac_list *fmul = w.fmul;
  mpz_ptr gcd = w.gcd;
  // One slot more than the shorter list: every step writes slot k, and
  // keeps it only where the primes meet.  Without branches, as the merge.
  fac_resize(fmul, std::min(fx->used_facs, fy->used_facs) + 1);
  // The records' fields in registers, as in the merge.
  std::uint32_t *const xp = fx->primes, *const xe = fx->exps, *const yp = fy->primes, *const ye = fy->exps;
  std::uint32_t *const mp = fmul->primes, *const me = fmul->exps;
  const std::uint32_t nx = fx->used_facs, ny = fy->used_facs;
  std::uint32_t i = 0, j = 0, k = 0;
  while (i < nx && j < ny) {
    std::uint32_t p = xp[i], q = yp[j];
    std::uint32_t same = p == q;
    std::uint32_t e = same * std::min(xe[i], ye[j]);
    xe[i] -= e;
    ye[j] -= e;
    mp[k] = p;
    me[k] = e;
    k += same;
    i += p <= q;
    j += q <= p;
  }
  fmul->used_facs = k;
  assert(k <= fmul->max_facs);
  if (k == 0) return;

  bs_mul(w, gcd, 0, static_cast<std::int32_t>(k), budget);
  prod_divexact(x, y, gcd, budget);  // exact: gcd divides both, as the lists say
  fac_compact(fx);
  fac_compact(fy);
}

void bs_mul(fac_work &w, mpz_t r, std::int32_t a, std::int32_t b, const prod_budget &budget) {
  if (b - a > 32) {
    big_int left;
    std::int32_t mid = (a + b) / 2;
    bs_mul(w, left, a, mid, budget);
    bs_mul(w, r, mid, b, budget);
    prod_mul(r, r, left, budget);
    return;
  }
  // The primes fit an unsigned long: they are gathered in one while it
  // has room, and it goes into r when it has no more.
  const fac_list *fmul = w.fmul;
  mpz_set_ui(r, 1);
  unsigned long word = 1;
  for (std::int32_t idx = a; idx < b; idx++) {
    const unsigned long p = fmul->primes[idx];
    for (std::uint32_t e = 0; e < fmul->exps[idx]; e++) {
      if (word > ULONG_MAX / p) {
        mpz_mul_ui(r, r, word);
        word = 1;
      }
      word *= p;
    }
  }
  mpz_mul_ui(r, r, word);
}

}  // namespace tallisk
