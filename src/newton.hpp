// Division and square root of big floats by Newton iteration.
//
// Both routines start from a double-precision reciprocal (1/x or 1/sqrt x) and
// refine it by Newton steps whose precision doubles, then fold the last step
// into one combined step that gives the quotient or the root itself.  Only
// that final step touches the full precision p.  The step precisions retrace
// p halved with rounding up, so the reciprocal reaches ceil(p/2) bits (or one
// more) just before the final step and no step overshoots.
//
// All the working storage is the two scratch floats t1 and t2, created by the
// caller at (at least) the result's precision; the routines only lower and
// raise their precision with mpf_set_prec_raw, so nothing is allocated.
#pragma once

#include <cstdint>

#include <gmp.h>

namespace tallisk {

extern mpf_t t1;  // the reciprocal being refined
extern mpf_t t2;  // the correction term; at the end the half-precision result

// Precision of the double-precision seed.
constexpr mp_bitcnt_t my_seed_bits = 53;

// The precision chain of a p-bit result: p halved with rounding up until it is
// at most 53 bits; `start` is that last value, and bit i of `parity` is the
// parity of the (i+1)-th value from the bottom that was halved.
struct my_chain {
  mp_bitcnt_t start;
  std::uint64_t parity;
};
my_chain my_make_chain(mp_bitcnt_t p);

// Walks the chain of p upward and calls step(cur) for every Newton step, with
// the step's precision cur (its correction runs at cur / 2).  The final step at
// p is the caller's.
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

// r = y / x at r's precision.  r may be x but not y; none of them may be t1 or
// t2; x is non-zero.
void my_div(mpf_t r, mpf_t y, mpf_t x);

// r = sqrt(x) at r's precision; x > 0; r is neither t1 nor t2.
void my_sqrt_ui(mpf_t r, unsigned long x);

}  // namespace tallisk
