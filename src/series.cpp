#include "series.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>

#include "checked.hpp"
#include "checkpoint.hpp"
#include "extended.hpp"
#include "product.hpp"
#include "threads.hpp"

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

bs_meter::bs_meter(const bs_plan &plan, bool dots, bool shared_, fac_sieve *sieve_)
    : bs_dots(dots), percent(plan.percent), terms(plan.terms), sieve(sieve_), shared(shared_) {}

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

// x = (-1)^negative v c, for v below 2^128 and c below 2^64.
void leaf_limbs(mpz_ptr x, unsigned __int128 v, std::uint64_t c, bool negative) {
  using u128 = unsigned __int128;
  u128 lo = u128{static_cast<std::uint64_t>(v)} * c;
  u128 hi = u128{static_cast<std::uint64_t>(v >> 64)} * c + (lo >> 64);
  mp_limb_t *limbs = mpz_limbs_write(x, 3);
  limbs[0] = static_cast<mp_limb_t>(lo);
  limbs[1] = static_cast<mp_limb_t>(hi);
  limbs[2] = static_cast<mp_limb_t>(hi >> 64);
  mp_size_t n = 3;
  while (n > 0 && limbs[n - 1] == 0) n--;
  mpz_limbs_finish(x, negative ? -n : n);
}

}  // namespace

void bs_leaf_values(std::uint32_t b, mpz_ptr p, mpz_ptr q, mpz_ptr g) {
  // In machine words: b^3 and G are below 2^97, the constant 640320^3 / 24
  // and 13591409 + 545140134 b below 2^60.
  using u128 = unsigned __int128;
  std::uint64_t w = b;
  u128 b3 = u128{w * w} * w;
  u128 gv = u128{(2 * w - 1) * (6 * w - 1)} * (6 * w - 5);
  leaf_limbs(p, b3, 10939058860032000u, false);
  leaf_limbs(q, gv, 13591409 + 545140134 * w, b & 1);
  leaf_limbs(g, gv, 1, false);
}

// The single term b, range (b-1, b], into slot `top`.
void bs_worker::bs_leaf(std::uint32_t b, int top) {
  mpz_ptr p = pstack[top];
  mpz_ptr q = qstack[top];
  mpz_ptr g = gstack[top];

  bs_leaf_values(b, p, q, g);

  // The odd part of P: b'^3 3^2 5^3 23^3 29^3 with b' = b without its factors
  // 2, built as b'^3 10005^3 / 3.  The list's first prime is then always 3.
  // G's three factors are pairwise coprime.  Each number is factored into
  // a list of its own first: the walks through the table are independent
  // and overlap, where a merge between them would wait on each.  A number
  // below 2^32 has at most nine odd primes.
  constexpr std::uint32_t slots = 9;
  std::uint32_t blocks[4][fac_block_entries(slots)];
  fac_list bp[1], g1[1], g2[1], g3[1];
  int n = 0;
  for (fac_list *list : {bp, g1, g2, g3}) *list = fac_place(blocks[n++], slots);
  fac_set_bp(work.table, bp, b >> std::countr_zero(b), 3);
  fac_set_bp(work.table, g1, 2 * b - 1, 1);
  fac_set_bp(work.table, g2, 6 * b - 1, 1);
  fac_set_bp(work.table, g3, 6 * b - 5, 1);
  fac_list *fp = fpstack + top;
  fac_list *fg = fgstack + top;
  fac_list *g12 = work.ftmp;
  fac_resize(fp, bp->used_facs + leaf_10005->used_facs);
  fac_resize(g12, g1->used_facs + g2->used_facs);
  fac_mul2_both(fp, bp, leaf_10005, g12, g1, g2);
  fp->exps[0]--;
  fac_resize(fg, g12->used_facs + g3->used_facs);
  fac_mul2(fg, g12, g3);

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
  if (kept && bs_resume(a, b, need_g, call.top)) return;
  // Timed only where it is saved: the clock costs more than a small combine.
  std::chrono::steady_clock::time_point start;
  if (kept) start = std::chrono::steady_clock::now();
  std::uint32_t mid = ext_split(a, b - a);
  auto [left, right] = bs_halves(call);
  // The left half's G is always needed for the combine; the right half's only
  // when the caller needs G of the whole range.
  bs(a, mid, 1, left);
  bs(mid, b, need_g, right);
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
  // This part's products take its share of the engine's threads: a
  // subtree's stay on its own thread.
  prod_threads_scope share(call.threads);
  if (call.threads <= 1 || b - a < 2) {
    // A thread's subtree has its own top levels, whose combines are its
    // largest: they give their room back too.
    bs_call subtree = call;
    subtree.threads = 1;
    subtree.drop_level = call.level + bs_drop_level;
    bs(a, b, need_g, subtree);
    // Its stacks' blocks lie free in the heap while the other subtrees run.
    if (call.level > 0) prod_heap_trim();
    return;
  }
  bool kept = bs_kept(call);
  if (kept && bs_resume(a, b, need_g, call.top)) return;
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
    bs_worker right_worker(plan, work.table, meter);
    right_worker.sieve_step = sieve_step;
    right_worker.store = store;
    task_thread helper([&] { right_worker.bs_threads(mid, b, need_g, right); });
    bs_threads(a, mid, 1, left);
    helper.join();
    // Its result moves into slot top + 1, where the recursion leaves it; the
    // rest of its stacks goes before the combine.
    int r = call.top + 1;
    mpz_swap(pstack[r], right_worker.pstack[0]);
    mpz_swap(qstack[r], right_worker.qstack[0]);
    mpz_swap(gstack[r], right_worker.gstack[0]);
    std::swap(fpstack[r], right_worker.fpstack[0]);
    std::swap(fgstack[r], right_worker.fgstack[0]);
  }
  // The finished subtrees' blocks lie free all over the heap, still in
  // memory, while the combines above them take room of their own.
  prod_heap_trim();
  bs_combine(need_g, call);
  if (kept)
    bs_keep(a, b, need_g, call.top, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
