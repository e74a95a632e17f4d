// Series evaluation by binary splitting.
//
// The terms k = a+1 .. b of the pi series are summed exactly into three big
// integers per range (a, b]:
//   P(a, b) = prod k^3 * 10939058860032000       (10939058860032000 = 640320^3 / 24)
//   G(a, b) = prod (2k - 1)(6k - 1)(6k - 5)
//   Q(a, b) = sum (-1)^k (13591409 + 545140134 k) G(a, k) P(k, b)
// A range is split in two, each half evaluated recursively, and the halves
// combined: P = Pl Pr, Q = Ql Pr + Gl Qr, G = Gl Gr.
//
// Beside P and G each slot keeps their factorisations (P without its factors
// 2, which G never has).  From level 4 down, a split divides the common factor
// of the right half's P and the left half's G out of both before combining:
// that divides all three integers of the range by the same factor, so the
// numbers shrink and the quotient Q / P, hence the digits, stays.
//
// The work lives in a worker's stacks of `depth` slots.  A call is given the
// slot `top` = t, leaves its result there, and gives its left half slot t and
// its right half slot t + 1; so ceil(log2 terms) + 1 slots suffice and no
// integer is ever created inside the recursion: each slot grows in place.
// What a call is told (its slot, level, lists, budget, threads) travels down
// as a value, bs_call.
//
// With threads, the top of the recursion is split at the same points: the
// right half of a split goes to a worker of its own on a thread of its own,
// whose result is moved into slot top + 1 before the combine, and a combine's
// products run in two independent groups, or one after the other on all the
// engine's threads when it has threads of its own.  Every worker reads the one sieve;
// the dots follow the count of finished terms, so they are the same.
#pragma once

#include <exception>

#include <memory>

#include <vector>

#include <condition_variable>

#include <cstdint>
#include <mutex>

#include <gmp.h>

#include "plan/bound.hpp"
#include "series/factor.hpp"
#include "sys/numbers.hpp"
#include "sys/progress.hpp"

namespace tallisk {

class ckpt_store;  // checkpoint.hpp

// The most terms a plan may have: 6b - 1 must fit 32 bits.
constexpr std::int64_t bs_max_terms = 715827882;

// The shallowest level whose combines merge the factor lists: the removals
// run from level 4 down and read their children's lists.
constexpr int bs_list_level = 5;
// The deepest level whose ranges a checkpointed run saves: sixteen ranges
// there, eight above them and so on, which with threads are the threads'
// subtrees too.  Deeper, a range's factor lists would have to be saved.
constexpr int bs_keep_level = bs_list_level - 1;
// The deepest level whose combines hand back the room of what they no longer
// need.
constexpr int bs_drop_level = 2;

// The entries of the table that a worker gives back at a time, once its
// leaves have passed them: 96 KB.
constexpr std::int64_t bs_sieve_step = std::int64_t{1} << 13;

// The lists of a range at bs_list_level that the removal above it reads:
// G's for the left half, P's for the right; both when it has no such parent.
enum bs_lists { bs_lists_p = 1, bs_lists_g = 2, bs_lists_both = 3 };

// P, Q and G of a range.
struct bs_sum {
  big_int p, q, g;
};

struct bs_steal;  // below

// What a call of the recursion is told by its caller.
struct bs_call {
  int top = 0;                     // the slot its result goes to
  int level = 0;                   // 0 for the root, whose split also prints the newline that ends the dots
  int lists = bs_lists_both;       // the lists a range at bs_list_level keeps
  int drop_level = bs_drop_level;  // the deepest level whose combines hand back the room of what they no longer need
  prod_budget budget;              // what its products may take
  int threads = 1;                 // the threads its subtree may take
  bool engine_threads = false;     // the engine's own threads take each product
  bs_steal *steal = nullptr;       // a threaded series' right halves that idle threads may take
};

// The run's plan.
struct bs_plan {
  std::int64_t terms = 0;  // number of series terms
  std::int64_t depth = 1;  // slots in each work stack
  double percent = 0;      // terms / 100: the progress dots advance by 2 percent
};

// The plan for a digit count.
bs_plan run_plan(std::uint64_t digits);

// The values of term b (1 to bs_max_terms): P = b^3 640320^3 / 24,
// G = (2b - 1)(6b - 1)(6b - 5) and Q = (-1)^b (13591409 + 545140134 b) G.
void bs_leaf_values(std::uint32_t b, mpz_ptr p, mpz_ptr q, mpz_ptr g);
// The values of the two terms (a, a + 2] once d, the common factor of the
// right term's P and the left term's G, is divided out of both: P = Pl Pr /
// d, Q = Ql Pr / d + Gl Qr / d and, where g is not null, G = Gl Gr / d.  In
// machine words; a + 2 is at most bs_max_terms and d, odd, fits a word.
void bs_pair_values(std::uint32_t a, mp_limb_t d, mpz_ptr p, mpz_ptr q, mpz_ptr g);

// The progress of a run: the dots, one per 2 percent of the terms, printed as
// the finished terms pass each step; and the end of the leaves, when the
// last term to finish gives the sieve's room back (`sieve`, when given: the
// combines above the leaves need the room, and no leaf reads it any more).
// The workers of a run share one.
struct bs_meter {
  bs_meter(const bs_plan &plan, bool dots, bool shared, fac_sieve *sieve = nullptr, run_progress *progress = nullptr);
  bs_meter(const bs_meter &) = delete;
  bs_meter &operator=(const bs_meter &) = delete;

  // The progress rule for the b-th finished term: true when a dot is due, in
  // which case `progress` has moved on by 2 percent.
  bool bs_progress(std::uint32_t b);
  // One more term is finished: prints its dot when one is due, and after the
  // last term gives the sieve's room back.  With `shared`, from any thread.
  void finished();
  // n more terms are finished at once, those of a range read from a
  // checkpoint: prints the dots that they would have printed one by one.
  void skipped(std::uint32_t n);

  bool bs_dots;     // false: the recursion prints neither dots nor newline
  double percent;
  double progress = 0;  // term index beyond which the next dot is due
  std::int64_t terms;

 private:
  fac_sieve *sieve;
  run_progress *line;  // the finished terms, for the progress line; may be null
  bool shared;
  std::uint32_t done = 0;
  std::mutex lock;
};

// The right halves of a threaded series' ranges of bs_steal_terms or more,
// which a thread whose own part is done may take while the range's thread
// sums the left half.  The ranges stay those of the recursion on one
// thread, so P, Q and G, and the checkpoints' pieces, are the same on every
// thread count; only who sums them changes.  A range's thread that finds
// its right half untaken sums it itself, else waits for it.
struct bs_half;
struct bs_steal {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<bs_half *> open;  // published and not yet taken
  // Threads that may still publish halves: summing their own part or a
  // taken half, or about to start (a thread is counted before it starts).
  int busy = 1;
  bool failed = false;  // a part failed: no more halves are taken
  void starting();
  void fail();
};
constexpr std::uint32_t bs_steal_terms = 4096;

// A worker: its work stacks and scratch, and what it reads of the run.
struct bs_worker {
  bs_worker(const bs_plan &plan, const fac_sieve &table, bs_meter &meter);
  ~bs_worker();
  // A worker for a half that another thread sums: the same plan, sieve,
  // meter, checkpoints and settings, and stacks of its own.
  explicit bs_worker(const bs_worker *like) : bs_worker(like->plan, like->work.table, like->meter) {
    sieve_step = like->sieve_step;
    store = like->store;
    pair_words = like->pair_words;
  }
  bs_worker(const bs_worker &) = delete;
  bs_worker &operator=(const bs_worker &) = delete;

  // Sums the terms of (a, b] into slot call.top.  G of the range is left
  // there when need_g is non-zero or the range is a single term; the factor
  // lists of P and G describe the slot's P and G when call.level >
  // bs_list_level, and at bs_list_level those that call.lists names.
  void bs(std::uint32_t a, std::uint32_t b, int need_g, const bs_call &call);
  // The same with up to call.threads threads (1: bs itself).
  void bs_threads(std::uint32_t a, std::uint32_t b, int need_g, const bs_call &call);
  // Hands over what a call for slot 0 left there: P, Q and G of its range.
  bs_sum take_result();
  // Takes published right halves (bs_steal) until none is left and no
  // thread is busy; called once by each thread of a threaded series when
  // its own part is done (summed, or read from its checkpoint).
  void bs_take_halves(bs_steal &steal);

  const bs_plan &plan;
  bs_meter &meter;
  // The factor scratch gcd, ftmp and fmul, the sieve, and the cap of every
  // product the worker makes.
  fac_work work;
  // Work stacks, plan.depth slots each, one slot number for all of them.
  mpz_t *pstack;
  mpz_t *qstack;
  mpz_t *gstack;
  fac_list *fpstack;  // the odd part of P, factored
  fac_list *fgstack;  // G, factored
  fac_list leaf_10005[1];  // 10005^3, factored: every leaf's P has it
  // The first entry of the table that this worker's leaves read and have not
  // given back, among those that no other leaf reads (-1: no leaf yet), and
  // how many entries go back at a time.
  std::int64_t sieve_from = -1;
  std::int64_t sieve_step = bs_sieve_step;
  // Where finished ranges from level 1 to bs_keep_level are saved, and read
  // back instead of computed when they are there (null: nowhere).
  ckpt_store *store = nullptr;
  // Whether a range of two terms below the lists' level is summed in
  // machine words (bs_pair) rather than as two leaves and their combine;
  // the tests compare the two.
  bool pair_words = true;

 private:
  // The most odd primes of a number below 2^32.
  static constexpr std::uint32_t leaf_slots = 9;
  void bs_leaf(std::uint32_t b, int top);
  // Term b's factor lists: the odd part of its P into fp, its G into fg, by
  // way of g12; each grows to what it receives (fac_resize).
  void bs_leaf_lists(std::uint32_t b, fac_list *fp, fac_list *fg, fac_list *g12);
  // Term b is finished: the table's entries that only earlier terms read go
  // back, and the meter counts it.
  void bs_leaf_done(std::uint32_t b);
  // The range (a, a + 2] into slot call.top, as its two leaves and their
  // combine would leave it: the terms' lists, their common factor (a word)
  // and the values in words (bs_pair_values).
  void bs_pair(std::uint32_t a, int need_g, const bs_call &call);
  // Combines the halves in slots call.top and call.top + 1 into slot
  // call.top: the removal of their common factor, the products, and what
  // the level gives back.
  void bs_combine(int need_g, const bs_call &call);
  // The halves of (a, b] split at mid into slots call.top and call.top + 1,
  // the right one published for another thread to take (bs_steal).
  // Moves what `from` left in its slot 0 (a half it summed) into slot r.
  void take_slot(int r, bs_worker &from);
  void bs_halves_shared(std::uint32_t a, std::uint32_t mid, std::uint32_t b, int need_g, const bs_call &left,
                        const bs_call &right);
  // The products of a combine; with call.threads > 1 in two groups at once,
  // unless the engine's threads take each product.
  void bs_products(int need_g, const bs_call &call, bool drop);
  // What a finished range at the removal level gives back: its slots' lists
  // and the merge scratch.
  void bs_give_back_lists(int top);
  // The checkpoint of the range (a, b] in slot top: whether it is kept, and
  // read into the slot when it is there; saved once it is summed.
  bool bs_kept(const bs_call &call) const { return store && call.level >= 1 && call.level <= bs_keep_level; }
  bool bs_resume(std::uint32_t a, std::uint32_t b, int need_g, int top);
  void bs_keep(std::uint32_t a, std::uint32_t b, int need_g, int top, double seconds);
};



// A bound on |pi_n / pi - 1| for the value pi_n that the terms 0 .. n give,
// n = terms.
ebound bs_error(std::int64_t terms);

}  // namespace tallisk
