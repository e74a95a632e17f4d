// The places where a test may spoil a run, to show that --verify notices.
//
// tallisk_fault_hook is a weak symbol that only a test program defines (the
// fault-injection tests' tallisk_faulty, tests/fault_hook.cpp); in tallisk
// itself it stays null and every fault_point is a test of that pointer.
// The hook gets the place and the bytes of what was just computed there, and
// may change them; fault_ignores_bound asks it whether the decision of the
// last digit should leave the error bound out.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <gmp.h>

extern "C" void tallisk_fault_hook(int place, void *data, std::size_t bytes) __attribute__((weak));

namespace tallisk {

enum class fault_place {
  series_p,     // P of the whole series
  series_q,     // Q of the whole series
  divisor,      // Q + 13591409 P, before it becomes a float
  divisor_float,// the same as a float
  product,      // the result of every product that is checked
  quotient,     // the division's result
  root,         // sqrt(640320)
  value,        // the value, after the last product
  decision,     // data null: a change makes the decision ignore the bound
  output,       // a block of the number as it goes to standard output
  wrapped,      // the result of a wrapped product (the conversion's), under --verify
};

inline void fault_point(fault_place place, void *data, std::size_t bytes) {
  if (tallisk_fault_hook) tallisk_fault_hook(static_cast<int>(place), data, bytes);
}

inline void fault_point(fault_place place, mpz_ptr x) {
  fault_point(place, x->_mp_d, mpz_size(x) * sizeof(mp_limb_t));
}

inline void fault_point(fault_place place, mpf_ptr x) {
  fault_point(place, x->_mp_d, static_cast<std::size_t>(std::abs(x->_mp_size)) * sizeof(mp_limb_t));
}

// Whether the hook asks the decision to leave the bound out: it sets the
// flag it is given.
inline bool fault_ignores_bound() {
  bool ignore = false;
  fault_point(fault_place::decision, &ignore, sizeof ignore);
  return ignore;
}

}  // namespace tallisk
