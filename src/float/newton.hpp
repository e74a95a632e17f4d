// Division and square root of big floats by Newton iteration.
//
// Both routines start from a reciprocal (1/x or 1/sqrt x) and refine it by
// Newton steps whose precision doubles, then fold the last step into one
// combined step that gives the quotient or the root itself.  Only that final
// step touches the full precision p.  The step precisions retrace p halved
// with rounding up, so the reciprocal reaches ceil(p/2) bits (or one more)
// just before the final step and no step overshoots.
//
// Every step carries my_guard_bits more than its chain value.  GMP promises no
// more than the precision it reports (a float whose top limb holds few bits
// keeps only about that many), and without guard bits the rounding of each
// step would add to the error the next step squares: the shortfall would
// double along the chain.  With them the error after a step stays a small
// multiple of 2^-(step + guard), and the final step's error is a small
// multiple of 2^-p.  The seeds are taken at my_seed_prec bits for the same
// reason: the first step squares the seed's error.
//
// All the working storage is the two scratch floats t1 and t2 of a
// my_scratch, created at p + my_guard_bits bits or more, and the square
// root's 1 / x at half the precision; the routines only lower and raise
// their precision with mpf_set_prec_raw, so nothing else is allocated.  Two
// threads may each run a routine with scratch of their own.
//
// my_div_error and my_sqrt_error bound the relative error of the results:
// newton.cpp derives them.
#pragma once

#include <cstdint>

#include <gmp.h>

#include "plan/bound.hpp"
#include "mul/product.hpp"

namespace tallisk {

// The scratch floats of the Newton steps.
struct my_scratch {
  // Floats of `bits` bits, whose products have `budget`.
  explicit my_scratch(mp_bitcnt_t bits, prod_budget budget = {});
  // GMP releases a float by its precision: the floats get back the one they
  // were created with first.
  ~my_scratch();
  my_scratch(const my_scratch &) = delete;
  my_scratch &operator=(const my_scratch &) = delete;

  mpf_t t1;  // the reciprocal being refined
  mpf_t t2;  // the correction term; at the end the half-precision result
  mp_bitcnt_t bits;
  prod_budget budget;  // what the steps' products may take
};

// The chain halves down to double precision.
constexpr mp_bitcnt_t my_seed_bits = 53;
// Precision of the seeds themselves.
constexpr mp_bitcnt_t my_seed_prec = 128;
// Extra bits of every Newton step and of the final half-precision result.
constexpr mp_bitcnt_t my_guard_bits = 64;

// The precision chain of a p-bit result: p halved with rounding up until it is
// at most 53 bits; `start` is that last value, and bit i of `parity` is the
// parity of the (i+1)-th value from the bottom that was halved.
struct my_chain {
  mp_bitcnt_t start;
  std::uint64_t parity;
};
my_chain my_make_chain(mp_bitcnt_t p);

// Walks the chain of p upward and calls step(cur) for every Newton step, with
// the step's chain value cur (its correction runs at cur / 2).  The final
// step at p is the caller's.
template <typename Step>
void my_walk(mp_bitcnt_t p, Step step) {
  my_chain chain = my_make_chain(p);
  mp_bitcnt_t cur = chain.start;
  std::uint64_t parity = chain.parity;
  for (;;) {
    cur *= 2;
    if (cur >= p) break;
    step(cur);
    cur -= parity & 1;
    parity >>= 1;
  }
}

// The relative error of one GMP float operation whose destination was given
// q bits, as the error analysis counts it: 2^(2 - q).
ebound my_op_error(mp_bitcnt_t q);

// r = y / x at r's precision.  r may be x but not y; none of them may be
// s.t1 or s.t2; x is non-zero.
void my_div(my_scratch &s, mpf_t r, mpf_t y, mpf_t x);

// r = sqrt(x) at r's precision; x > 0; r is neither s.t1 nor s.t2.
void my_sqrt_ui(my_scratch &s, mpf_t r, unsigned long x);

// Bounds on |result / exact - 1| for a result of p bits (mpf_get_prec of r).
ebound my_div_error(mp_bitcnt_t p);
ebound my_sqrt_error(mp_bitcnt_t p);

}  // namespace tallisk
