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
// The work lives in global stacks of `depth` slots.  A call finds `top` = t,
// leaves its result in slot t and returns with `top` = t; only the right half
// of a split moves one slot up, so ceil(log2 terms) + 1 slots suffice and no
// integer is ever created inside the recursion: each slot grows in place.
#pragma once

#include <cstdint>

#include <gmp.h>

#include "bound.hpp"
#include "factor.hpp"

namespace tallisk {

// The most terms a plan may have: 6b - 1 must fit 32 bits.
constexpr std::int64_t bs_max_terms = 715827882;

// Run plan, set once by `run_plan` before the recursion.
extern std::int64_t terms;   // number of series terms
extern std::int64_t depth;   // slots in each work stack
extern double percent;       // terms / 100: the progress dots advance by 2 percent

// Work stacks, `depth` slots each, one slot number for all of them.
extern mpz_t *pstack;
extern mpz_t *qstack;
extern mpz_t *gstack;
extern fac_list *fpstack;  // the odd part of P, factored
extern fac_list *fgstack;  // G, factored

extern int top;          // slot of the current call
extern double progress;  // term index beyond which the next dot is due
extern bool bs_dots;     // false: the recursion prints neither dots nor newline
extern bool bs_free_sieve;  // the last leaf frees `sieve` (a heap block)

// The shallowest level whose combines merge the factor lists: the removals
// run from level 4 down and read their children's lists.
constexpr int bs_list_level = 5;
// The deepest level whose combines hand back the room of what they no longer
// need.
constexpr int bs_drop_level = 2;

// Sets `terms`, `depth` and `percent` for a digit count.
void run_plan(std::uint64_t digits);

// Creates the work stacks for `depth` slots, every integer and list in them
// initialised, and the factor scratch `gcd`, `ftmp` and `fmul`.
void bs_create();

// Releases all that bs_create made except P and Q of slot 0 and the arrays
// `pstack` and `qstack` that hold them: the float phase takes those over.
void bs_release();

// Sums the terms of (a, b] into slot `top`.  G of the range is left there when
// need_g is non-zero or the range is a single term; the factor lists of P
// and G describe the slot's P and G when level >= bs_list_level.  level is 0 for the root,
// whose split also prints the newline that ends the dots.
void bs(std::uint32_t a, std::uint32_t b, int need_g, int level);

// A bound on |pi_n / pi - 1| for the value pi_n that the terms 0 .. n give,
// n = terms.
ebound bs_error(std::int64_t terms);

// The progress rule for the leaf of term b: true when a dot is due, in which
// case `progress` has moved on by 2 percent.
bool bs_progress(std::uint32_t b);

}  // namespace tallisk
