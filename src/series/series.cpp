#include "series/series.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>

#include "sys/failure.hpp"
#include "sys/checkpoint.hpp"
#include "sys/numbers.hpp"
#include "plan/plan.hpp"
#include "mul/product.hpp"
#include "mul/threads.hpp"

namespace tallisk {

bs_plan run_plan(std::uint64_t digits) {
  bs_plan plan;
  plan.terms = ext_terms(digits);
  // One slot per halving of the range, plus the root's own.
  plan.depth = 1;
  while ((std::int64_t{1} << plan.depth) < plan.terms) plan.depth++;
  plan.depth++;
  plan.percent = ext_percent(plan.terms);
  return plan;
}

bs_meter::bs_meter(const bs_plan &plan, bool dots, bool shared_, fac_sieve *sieve_, run_progress *progress_)
    : bs_dots(dots), percent(plan.percent), terms(plan.terms), sieve(sieve_), line(progress_), shared(shared_) {
  if (line) line->terms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(terms, 0)));
}

bool bs_meter::bs_progress(std::uint32_t b) {
  if (!bs_dots) return false;
  if (static_cast<std::uint64_t>(progress) >= b) return false;
  progress = ext_progress_step(progress, 2 * percent);
  return true;
}

void bs_meter::finished() {
  // The count moves on under the lock, so the rule sees 1, 2, 3 ... in turn
  // whichever thread finishes a term.
  std::unique_lock<std::mutex> hold(lock, std::defer_lock);
  if (shared) hold.lock();
  done++;
  if (line) line->terms_done.store(done, std::memory_order_relaxed);
  if (done == terms && sieve) sieve->release();
  if (bs_progress(done)) {
    std::putchar('.');
    checked_flush();
  }
}

void bs_meter::skipped(std::uint32_t n) {
  std::unique_lock<std::mutex> hold(lock, std::defer_lock);
  if (shared) hold.lock();
  std::uint64_t from = std::uint64_t{done} + 1;
  done += n;
  if (line) line->terms_done.store(done, std::memory_order_relaxed);
  if (done == terms && sieve) sieve->release();
  // The rule, seen for done = from .. done in turn, is due first at the
  // count just above the progress mark.
  bool printed = false;
  while (bs_dots) {
    std::uint64_t b = std::max(from, static_cast<std::uint64_t>(progress) + 1);
    if (b > done) break;
    bs_progress(static_cast<std::uint32_t>(b));
    std::putchar('.');
    printed = true;
    from = b + 1;
  }
  if (printed) checked_flush();
}

bs_worker::bs_worker(const bs_plan &plan_, const fac_sieve &table, bs_meter &meter_)
    : plan(plan_), meter(meter_), work(table) {
  fac_init(leaf_10005);
  fac_set_bp(table, leaf_10005, 10005, 3);
  std::int64_t depth = plan.depth;
  pstack = checked_array<mpz_t>(depth);
  qstack = checked_array<mpz_t>(depth);
  gstack = checked_array<mpz_t>(depth);
  fpstack = checked_array<fac_list>(depth);
  fgstack = checked_array<fac_list>(depth);
  for (std::int64_t i = 0; i < depth; i++) {
    mpz_init(pstack[i]);
    mpz_init(qstack[i]);
    mpz_init(gstack[i]);
    fac_init(fpstack + i);
    fac_init(fgstack + i);
  }
}

bs_worker::~bs_worker() {
  fac_clear(leaf_10005);
  for (std::int64_t i = 0; i < plan.depth; i++) {
    mpz_clear(pstack[i]);
    mpz_clear(qstack[i]);
    mpz_clear(gstack[i]);
    fac_clear(fpstack + i);
    fac_clear(fgstack + i);
  }
  for (void *array : {static_cast<void *>(pstack), static_cast<void *>(qstack), static_cast<void *>(gstack),
                      static_cast<void *>(fpstack), static_cast<void *>(fgstack)})
    std::free(array);
}

bs_sum bs_worker::take_result() {
  bs_sum sum;
  mpz_swap(sum.p, pstack[0]);
  mpz_swap(sum.q, qstack[0]);
  mpz_swap(sum.g, gstack[0]);
  return sum;
}

// The series sum S = sum s_k, s_k = (-1)^k (6k)! (A + B k) / ((3k)! k!^3 640320^3k)
// with A = 13591409 and B = 545140134, gives pi = C / S; the terms 0 .. n give
// pi_n = C / S_n.  The terms alternate in sign and fall in size (their ratio
// is below 1728 / 640320^3 (1 + B / A) < 1), so S - S_n lies between 0 and
// s_(n+1), and pi_n / pi - 1 = (S - S_n) / S_n, with S_n > A - |s_1| > 13591408.
// The factorials: (6k)! / ((3k)! k!^3) = 1728^k G(k + 1/6) G(k + 1/2) G(k + 5/6)
// / (G(1/6) G(1/2) G(5/6) k!^3) with G the gamma function; Gautschi's
// inequality G(k + s) / G(k + 1) < k^(s - 1) for 0 < s < 1 and G(1/6) G(5/6) =
// 2 pi, G(1/2) = sqrt(pi) bound it by 1728^k / (2 pi^1.5 k^1.5).  So
//   |pi_n / pi - 1| < (A + B k) / (2 pi^1.5 k^1.5 151931373056000^k 13591408),
// k = n + 1, 151931373056000 = 640320^3 / 1728.  It is evaluated in log2 in
// doubles, whose rounding (below 1e-5 bits up to the largest term count) the
// margin covers.
ebound bs_error(std::int64_t terms) {
  double k = static_cast<double>(terms + 1);
  double l = std::log2(13591409.0 + 545140134.0 * k) - 1.5 * std::log2(k) -
             std::log2(2 * std::pow(3.14159265358979, 1.5)) - k * std::log2(151931373056000.0) -
             std::log2(13591408.0);
  return ebound::exp2(l + 1e-12 * std::fabs(l) + 0.01);
}

namespace {

__extension__ typedef unsigned __int128 u128;

// Term b's P, Q (its magnitude) and G in three limbs each, low first, and
// whether Q is negative: b^3 and G are below 2^97, the constant 640320^3 /
// 24 and 13591409 + 545140134 b below 2^60.
struct leaf_words {
  mp_limb_t p[3], q[3], g[3];
  bool negative;
};

// out = v c, for v below 2^128 and c below 2^64.
void times_word(mp_limb_t out[3], u128 v, std::uint64_t c) {
  u128 lo = u128{static_cast<std::uint64_t>(v)} * c;
  u128 hi = u128{static_cast<std::uint64_t>(v >> 64)} * c + (lo >> 64);
  out[0] = static_cast<mp_limb_t>(lo);
  out[1] = static_cast<mp_limb_t>(hi);
  out[2] = static_cast<mp_limb_t>(hi >> 64);
}

leaf_words leaf_terms(std::uint32_t b) {
  std::uint64_t w = b;
  u128 b3 = u128{w * w} * w;
  u128 gv = u128{(2 * w - 1) * (6 * w - 1)} * (6 * w - 5);
  leaf_words t;
  times_word(t.p, b3, 10939058860032000u);
  times_word(t.q, gv, 13591409 + 545140134 * w);
  times_word(t.g, gv, 1);
  t.negative = b & 1;
  return t;
}

// x = (-1)^negative times the n limbs at limbs.
void set_limbs(mpz_ptr x, const mp_limb_t *limbs, mp_size_t n, bool negative) {
  n = limbs_in_use(limbs, n);
  mp_limb_t *out = mpz_limbs_write(x, n > 0 ? n : 1);
  for (mp_size_t i = 0; i < n; i++) out[i] = limbs[i];
  mpz_limbs_finish(x, negative ? -n : n);
}

}  // namespace

void bs_leaf_values(std::uint32_t b, mpz_ptr p, mpz_ptr q, mpz_ptr g) {
  leaf_words t = leaf_terms(b);
  set_limbs(p, t.p, 3, false);
  set_limbs(q, t.q, 3, t.negative);
  set_limbs(g, t.g, 3, false);
}

// The single term b, range (b-1, b], into slot `top`.
void bs_worker::bs_leaf(std::uint32_t b, int top) {
  bs_leaf_values(b, pstack[top], qstack[top], gstack[top]);
  bs_leaf_lists(b, fpstack + top, fgstack + top, work.ftmp);
  bs_leaf_done(b);
}

void bs_worker::bs_leaf_lists(std::uint32_t b, fac_list *fp, fac_list *fg, fac_list *g12) {
  // The odd part of P: b'^3 3^2 5^3 23^3 29^3 with b' = b without its factors
  // 2, built as b'^3 10005^3 / 3.  The list's first prime is then always 3.
  // G's three factors are pairwise coprime.  Each number is factored into
  // a list of its own first: the walks through the table are independent
  // and overlap, where a merge between them would wait on each.  A number
  // below 2^32 has at most nine odd primes.
  std::uint32_t blocks[4][fac_block_entries(leaf_slots)];
  fac_list bp[1], g1[1], g2[1], g3[1];
  int n = 0;
  for (fac_list *list : {bp, g1, g2, g3}) *list = fac_place(blocks[n++], leaf_slots);
  fac_set_bp(work.table, bp, b >> std::countr_zero(b), 3);
  fac_set_bp(work.table, g1, 2 * b - 1, 1);
  fac_set_bp(work.table, g2, 6 * b - 1, 1);
  fac_set_bp(work.table, g3, 6 * b - 5, 1);
  fac_resize(fp, bp->used_facs + leaf_10005->used_facs);
  fac_resize(g12, g1->used_facs + g2->used_facs);
  fac_mul2_room(fp, bp, leaf_10005);
  fp->exps[0]--;
  fac_mul2_room(g12, g1, g2);
  fac_resize(fg, g12->used_facs + g3->used_facs);
  fac_mul2_room(fg, g12, g3);
}

void bs_worker::bs_leaf_done(std::uint32_t b) {
  // The odd numbers above 2 terms (and above 10005, which every leaf reads)
  // are read only as 6b - 5 and 6b - 1, at leaf b: a number's other factors
  // are below a third of it.  A worker's leaves come in order, so the
  // entries of its earlier leaves there go back, a large step at a time.
  std::int64_t entry = 3 * std::int64_t{b} - 3;  // that of 6b - 5
  if (sieve_from < 0) {
    sieve_from = std::max({entry, plan.terms, std::int64_t{10005 / 2 + 1}});
  } else if (entry - sieve_from >= sieve_step) {
    sieve_from = work.table.release(sieve_from, entry);
  }

  meter.finished();
}

namespace {

// r = u v for u and v of un and vn limbs (1 to 3), into un + vn limbs.
void mul_limbs(mp_limb_t *r, const mp_limb_t *u, mp_size_t un, const mp_limb_t *v, mp_size_t vn) {
  if (un < vn) {
    std::swap(u, v);
    std::swap(un, vn);
  }
  mpn_mul(r, u, un, v, vn);
}

// The common factor of the lists x and y, taken out of both lists'
// exponents (zeros left in place), for a factor that fits a word.  x has at
// most `most` primes.  The common primes are found without branches, as the
// removal finds them.
template <std::uint32_t most>
mp_limb_t common_word(fac_list *x, fac_list *y) {
  std::uint32_t at_x[most + 1], at_y[most + 1], common = 0;
  std::uint32_t *const xp = x->primes, *const xe = x->exps, *const yp = y->primes, *const ye = y->exps;
  const std::uint32_t nx = x->used_facs, ny = y->used_facs;
  for (std::uint32_t i = 0, j = 0; i < nx && j < ny;) {
    std::uint32_t p = xp[i], q = yp[j];
    at_x[common] = i;
    at_y[common] = j;
    common += p == q;
    i += p <= q;
    j += q <= p;
  }
  mp_limb_t g = 1;
  bool wrapped = false;
  for (std::uint32_t c = 0; c < common; c++) {
    std::uint32_t e = std::min(xe[at_x[c]], ye[at_y[c]]);
    xe[at_x[c]] -= e;
    ye[at_y[c]] -= e;
    for (; e > 0; e--) wrapped |= __builtin_mul_overflow(g, mp_limb_t{xp[at_x[c]]}, &g);
  }
  assert(!wrapped);
  return g;
}

}  // namespace

void bs_pair_values(std::uint32_t a, mp_limb_t d, mpz_ptr p, mpz_ptr q, mpz_ptr g) {
  leaf_words t[2] = {leaf_terms(a + 1), leaf_terms(a + 2)};
  mp_size_t pn[2], qn[2], gn[2];
  for (int k = 0; k < 2; k++) {
    pn[k] = limbs_in_use(t[k].p, 3);
    qn[k] = limbs_in_use(t[k].q, 3);
    gn[k] = limbs_in_use(t[k].g, 3);
  }
  if (d > 1) {
    mpn_divexact_1(t[1].p, t[1].p, pn[1], d);
    mpn_divexact_1(t[0].g, t[0].g, gn[0], d);
    pn[1] = limbs_in_use(t[1].p, pn[1]);
    gn[0] = limbs_in_use(t[0].g, gn[0]);
  }
  // P = Pl Pr and G = Gl Gr; Q = Ql Pr + Gl Qr, whose terms have opposite
  // signs, since the terms alternate.  With b the right term and c = 13591409
  // + 545140134 b, |Ql Pr| = Gl c(b - 1) Pr is the larger: Pr = b^3 640320^3
  // / 24 exceeds 2^53 b^3, Gr is below 72 b^3, and c(b - 1) / c(b) is at
  // least a half.  So Q has Ql's sign.
  mp_limb_t product[7], left[7] = {}, right[7] = {};
  mul_limbs(product, t[0].p, pn[0], t[1].p, pn[1]);
  set_limbs(p, product, pn[0] + pn[1], false);
  mul_limbs(left, t[0].q, qn[0], t[1].p, pn[1]);
  mul_limbs(right, t[0].g, gn[0], t[1].q, qn[1]);
  [[maybe_unused]] mp_limb_t borrow = mpn_sub_n(product, left, right, 7);
  assert(borrow == 0);
  set_limbs(q, product, 7, t[0].negative);
  if (g) {
    mul_limbs(product, t[0].g, gn[0], t[1].g, gn[1]);
    set_limbs(g, product, gn[0] + gn[1], false);
  }
}

void bs_worker::bs_pair(std::uint32_t a, int need_g, const bs_call &call) {
  // Each term's lists, the left one's (a + 1) first.
  constexpr std::uint32_t p_slots = leaf_slots + 4, g_slots = 3 * leaf_slots;
  std::uint32_t blocks[5][fac_block_entries(g_slots)];
  fac_list fp[2], fg[2], g12[1];
  *g12 = fac_place(blocks[4], g_slots);
  for (int k = 0; k < 2; k++) {
    fp[k] = fac_place(blocks[2 * k], p_slots);
    fg[k] = fac_place(blocks[2 * k + 1], g_slots);
    bs_leaf_lists(a + 1 + k, fp + k, fg + k, g12);
    bs_leaf_done(a + 1 + k);
  }
  // The right term's P and the left's G lose their common factor, which
  // fits a word.  With b the right term, the left's G is (2b - 3)(6b - 7)
  // (6b - 11).  An odd prime of both divides 10005 or b, and one of b
  // divides 3, 7 or 11 as well; P has three times b's exponent (and 2 more
  // of 3), and G only one of the prime when b has it twice, so the smaller
  // exponent is at most 5 for 3 and 3 for 7 and 11.  5, 23 and 29 divide
  // no factor of G when they divide b: theirs is at most 10005's 3.  The
  // factor divides 3^5 5^3 7^3 11^3 23^3 29^3 < 2^62.
  mp_limb_t d = common_word<p_slots>(fp + 1, fg);
  if (d > 1) {
    fac_compact(fp + 1);
    fac_compact(fg);
  }
  int top = call.top;
  bs_pair_values(a, d, pstack[top], qstack[top], need_g ? gstack[top] : nullptr);
  // The lists of the range, as a combine at this level merges them.
  fac_resize(fpstack + top, fp[0].used_facs + fp[1].used_facs);
  if (need_g) {
    fac_resize(fgstack + top, fg[0].used_facs + fg[1].used_facs);
    fac_mul2_both(fpstack + top, fp, fp + 1, fgstack + top, fg, fg + 1);
  } else {
    fac_mul2(fpstack + top, fp, fp + 1);
  }
}

namespace {

// The calls for the halves of a split made under `call`: one level down,
// the right half in the next slot, and, at the split whose removal reads
// them, the left half keeping G's list and the right half P's.
std::pair<bs_call, bs_call> bs_halves(const bs_call &call) {
  bs_call left = call, right = call;
  left.level = right.level = call.level + 1;
  right.top = call.top + 1;
  if (call.level == bs_list_level - 1) {
    left.lists = bs_lists_g;
    right.lists = bs_lists_p;
  }
  return {left, right};
}

}  // namespace

void bs_worker::bs(std::uint32_t a, std::uint32_t b, int need_g, const bs_call &call) {
  if (b - a == 1) {
    bs_leaf(b, call.top);
    return;
  }
  bool kept = bs_kept(call);
  // Two terms below the lists' level, whose combine keeps both lists and
  // gives nothing back: in machine words.
  if (b - a == 2 && pair_words && !kept && call.level > bs_list_level && call.level > call.drop_level &&
      ext_split(a, 2) == a + 1) {
    bs_pair(a, need_g, call);
    return;
  }
  if (kept && bs_resume(a, b, need_g, call.top)) return;
  // Timed only where it is saved: the clock costs more than a small combine.
  std::chrono::steady_clock::time_point start;
  if (kept) start = std::chrono::steady_clock::now();
  std::uint32_t mid = ext_split(a, b - a);
  auto [left, right] = bs_halves(call);
  // The left half's G is always needed for the combine; the right half's only
  // when the caller needs G of the whole range.
  if (call.steal && b - a >= bs_steal_terms) {
    bs_halves_shared(a, mid, b, need_g, left, right);
  } else {
    bs(a, mid, 1, left);
    bs(mid, b, need_g, right);
  }
  bs_combine(need_g, call);
  if (kept)
    bs_keep(a, b, need_g, call.top, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// What a range's checkpoint holds: P and Q of slot top, and G when the
// combine above reads it.
static std::vector<ckpt_number> slot_numbers(mpz_t *p, mpz_t *q, mpz_t *g, int top, int need_g) {
  std::vector<ckpt_number> numbers{p[top], q[top]};
  if (need_g) numbers.emplace_back(g[top]);
  return numbers;
}

bool bs_worker::bs_resume(std::uint32_t a, std::uint32_t b, int need_g, int top) {
  std::string piece = ckpt_store::range_piece(a, b);
  if (!store->has(piece)) return false;
  ckpt_seconds seconds;
  if (!store->load(piece, slot_numbers(pstack, qstack, gstack, top, need_g), seconds)) return false;
  meter.skipped(b - a);
  return true;
}

void bs_worker::bs_keep(std::uint32_t a, std::uint32_t b, int need_g, int top, double seconds) {
  // Its seconds count those of the ranges inside it that were read.
  store->save(ckpt_store::range_piece(a, b), slot_numbers(pstack, qstack, gstack, top, need_g),
              {seconds + store->loaded_inside(a, b), 0}, store->ranges_inside(a, b));
}

void bs_worker::bs_threads(std::uint32_t a, std::uint32_t b, int need_g, const bs_call &call) {
  if (call.threads > 1 && !call.steal) {
    // The halves that the threads whose part is done may take.
    bs_steal steal;
    bs_call shared = call;
    shared.steal = &steal;
    return bs_threads(a, b, need_g, shared);
  }
  // This part's products take its share of the engine's threads: a
  // subtree's stay on its own thread.
  prod_threads_scope share(call.threads);
  if (call.threads <= 1 || b - a < 2) {
    // A thread's subtree has its own top levels, whose combines are its
    // largest: they give their room back too.
    bs_call subtree = call;
    subtree.threads = 1;
    subtree.drop_level = call.level + bs_drop_level;
    if (call.steal) {
      try {
        bs(a, b, need_g, subtree);
      } catch (...) {
        call.steal->fail();
        throw;
      }
      // Its thread then takes the right halves other parts publish.
      bs_take_halves(*call.steal);
    } else {
      bs(a, b, need_g, subtree);
    }
    // Its stacks' blocks lie free in the heap while the other subtrees run.
    if (call.level > 0) prod_heap_trim();
    return;
  }
  bool kept = bs_kept(call);
  if (kept && bs_resume(a, b, need_g, call.top)) {
    // Read back: this thread's part is done.
    if (call.steal) bs_take_halves(*call.steal);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::uint32_t mid = ext_split(a, b - a);
  // The right half on a worker of its own, in its slot 0; this one keeps the
  // left.  The halves' products run at once, each with half the cap.
  auto [left, right] = bs_halves(call);
  left.budget = right.budget = prod_halve(call.budget);
  right.top = 0;
  right.threads = call.threads / 2;
  left.threads = call.threads - right.threads;
  {
    bs_worker right_worker(this);
    // Counted among the busy before it starts, so that no thread taking
    // halves finds none busy while it is yet to publish its own.
    std::optional<task_thread> helper;
    if (call.steal) call.steal->starting();
    try {
      helper.emplace([&] { right_worker.bs_threads(mid, b, need_g, right); });
    } catch (...) {
      if (call.steal) call.steal->fail();
      throw;
    }
    bs_threads(a, mid, 1, left);
    helper->join();
    // Its result moves into slot top + 1, where the recursion leaves it; the
    // rest of its stacks goes before the combine.
    take_slot(call.top + 1, right_worker);
  }
  // The finished subtrees' blocks lie free all over the heap, still in
  // memory, while the combines above them take room of their own.
  prod_heap_trim();
  bs_combine(need_g, call);
  if (kept)
    bs_keep(a, b, need_g, call.top, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// A published right half: its range, its call, who sums it, and where a
// thread that took it leaves its result (its worker's slot 0).
struct bs_half {
  std::uint32_t mid, b;
  int need_g;
  bs_call call;
  bool taken = false;  // by another thread (under bs_steal's lock)
  bool done = false;   // and summed, or failed (under its own lock)
  std::exception_ptr error;
  std::unique_ptr<bs_worker> worker;
  std::mutex lock;
  std::condition_variable finished;
};

void bs_worker::take_slot(int r, bs_worker &from) {
  mpz_swap(pstack[r], from.pstack[0]);
  mpz_swap(qstack[r], from.qstack[0]);
  mpz_swap(gstack[r], from.gstack[0]);
  std::swap(fpstack[r], from.fpstack[0]);
  std::swap(fgstack[r], from.fgstack[0]);
}

void bs_worker::bs_halves_shared(std::uint32_t a, std::uint32_t mid, std::uint32_t b, int need_g,
                                 const bs_call &left, const bs_call &right) {
  bs_steal &steal = *left.steal;
  bs_half half;
  half.mid = mid;
  half.b = b;
  half.need_g = need_g;
  half.call = right;
  half.call.top = 0;
  half.call.budget = prod_halve(right.budget);
  {
    std::lock_guard<std::mutex> hold(steal.lock);
    steal.open.push_back(&half);
  }
  steal.changed.notify_one();
  // Withdrawn if still open, else waited for: however this frame ends, no
  // other thread holds the half past it.
  auto settle = [&]() -> bool {
    {
      std::lock_guard<std::mutex> hold(steal.lock);
      if (!half.taken) {
        steal.open.erase(std::find(steal.open.begin(), steal.open.end(), &half));
        return false;
      }
    }
    std::unique_lock<std::mutex> hold(half.lock);
    half.finished.wait(hold, [&] { return half.done; });
    return true;
  };
  struct on_unwind {
    const decltype(settle) &then;
    bool armed = true;
    ~on_unwind() {
      if (armed) then();
    }
  } guard{settle};
  bs(a, mid, 1, left);
  guard.armed = false;
  if (!settle()) {
    bs(mid, b, need_g, right);
    return;
  }
  if (half.error) std::rethrow_exception(half.error);
  // The taker's result moves into slot top + 1, where the recursion leaves
  // it; and this worker's leaves start afresh past the half (bs_leaf_done).
  take_slot(right.top, *half.worker);
  sieve_from = -1;
}

void bs_steal::starting() {
  std::lock_guard<std::mutex> hold(lock);
  busy++;
}

void bs_steal::fail() {
  {
    std::lock_guard<std::mutex> hold(lock);
    failed = true;
  }
  changed.notify_all();
}

void bs_worker::bs_take_halves(bs_steal &steal) {
  for (;;) {
    bs_half *half = nullptr;
    {
      std::unique_lock<std::mutex> hold(steal.lock);
      steal.busy--;
      steal.changed.wait(hold, [&] { return !steal.open.empty() || steal.busy == 0 || steal.failed; });
      if (steal.open.empty() || steal.failed) {
        hold.unlock();
        steal.changed.notify_all();
        return;
      }
      // The largest: the oldest of the deepest stacks.
      auto largest = std::max_element(steal.open.begin(), steal.open.end(),
                                      [](const bs_half *x, const bs_half *y) { return x->b - x->mid < y->b - y->mid; });
      half = *largest;
      steal.open.erase(largest);
      half->taken = true;
      steal.busy++;
    }
    try {
      half->worker = std::make_unique<bs_worker>(this);
      half->worker->bs(half->mid, half->b, half->need_g, half->call);
    } catch (...) {
      half->error = std::current_exception();
    }
    // Told under the half's lock: once its thread sees it done, the half
    // (on that thread's stack) may be gone.
    std::lock_guard<std::mutex> hold(half->lock);
    half->done = true;
    half->finished.notify_all();
  }
}

void bs_worker::bs_combine(int need_g, const bs_call &call) {
  int l = call.top;
  int r = call.top + 1;
  if (call.level == 0) {
    if (meter.bs_dots) std::putchar('\n');
  } else if (call.level >= bs_list_level - 1) {
    // From level 4 down: the top levels combine their halves as they are.
    fac_remove_gcd(work, pstack[r], fpstack + r, gstack[l], fgstack + l, call.budget);
  }
  if (call.level == bs_list_level - 1) bs_give_back_lists(l);
  // The few combines at the top hold the largest numbers: there the slots
  // above r, and each operand once read for the last time, give their room
  // back to the products that follow.
  bool drop = call.level <= call.drop_level;
  // On one thread the root's combine, the largest, comes with the lower
  // levels' blocks lying free in the heap: they go back to the system first
  // (with threads, bs_threads gives them back before each of its combines).
  if (call.level == 0 && call.threads <= 1) prod_heap_trim();
  if (drop) {
    // The kept transforms' room is the products' own where they take them.
    if (!call.budget.own_transforms) prod_combine_done();
    for (std::int64_t s = r + 1; s < plan.depth; s++)
      for (mpz_t *stack : {pstack, qstack, gstack}) mpz_realloc2(stack[s], 0);
  }
  bs_products(need_g, call, drop);
  // A range's lists are read only by the removal at its parent's split, from
  // level 4 down: above level 5 nothing reads them, and the largest merges
  // are skipped; at level 5, the one that the removal above does not read.
  int lists = call.level > bs_list_level ? bs_lists_both : call.level == bs_list_level ? call.lists : 0;
  bool merge_p = lists & bs_lists_p, merge_g = need_g && (lists & bs_lists_g);
  if (merge_p && merge_g)
    fac_mul_both(work, fpstack + l, fpstack + r, fgstack + l, fgstack + r);
  else if (merge_p)
    fac_mul(work, fpstack + l, fpstack + r);
  else if (merge_g)
    fac_mul(work, fgstack + l, fgstack + r);
  // The merge scratch keeps the largest lists it replaced: the next ones,
  // in the other half, are smaller.
  if (call.level == bs_list_level) {
    fac_release(work.fmul);
    fac_release(work.ftmp);
  }
}

void bs_worker::bs_products(int need_g, const bs_call &call, bool drop) {
  int l = call.top;
  int r = call.top + 1;
  const prod_budget &budget = call.budget;
  // With threads, the products by G of the left half (Q of the right, and
  // G of the right when it is needed) run at once with those by P of the
  // right half: the two groups share no operand.  Not when the engine's own
  // threads take each product: the two transforms would only double the
  // room.  One after the other, G's own product comes last, after Q's room
  // is given back.
  bool at_once = call.threads > 1 && !call.engine_threads;
  // Below the top levels the four products share their operands'
  // transforms, where prod_combine can take them.
  if (!at_once && !drop &&
      prod_combine(pstack[l], pstack[r], qstack[l], qstack[r], gstack[l], need_g ? gstack[r] : nullptr, budget))
    return;
  std::optional<task_thread> helper;
  if (at_once)
    helper.emplace([&] {
      prod_mul(qstack[r], qstack[r], gstack[l], budget);
      if (need_g) prod_mul(gstack[l], gstack[l], gstack[r], budget);
    });
  prod_mul(pstack[l], pstack[l], pstack[r], budget);
  prod_mul(qstack[l], qstack[l], pstack[r], budget);
  if (drop) mpz_realloc2(pstack[r], 0);
  if (helper)
    helper->join();
  else
    prod_mul(qstack[r], qstack[r], gstack[l], budget);
  if (drop && !need_g) mpz_realloc2(gstack[l], 0);
  mpz_add(qstack[l], qstack[l], qstack[r]);
  if (drop) mpz_realloc2(qstack[r], 0);
  if (need_g && !at_once) prod_mul(gstack[l], gstack[l], gstack[r], budget);
}

void bs_worker::bs_give_back_lists(int top) {
  // The last removal of its range: no list of its slots, nor the scratch,
  // is read again until the next range at this level starts.  With threads
  // several such ranges are in flight, and each would keep its largest.
  for (std::int64_t s = top; s < plan.depth; s++) {
    fac_release(fpstack + s);
    fac_release(fgstack + s);
  }
  fac_release(work.ftmp);
  fac_release(work.fmul);
  mpz_realloc2(work.gcd, 0);
}

}  // namespace tallisk
