// The program's own failure exits: an allocation the heap cannot serve and a
// standard output that cannot be written.  Both end the run at once with a
// one-line message on stderr and exit status 1, so that a result is never
// reported as written when it was not.  GMP's allocations end the same way.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace tallisk {

// Prints "tallisk: out of memory" and exits with status 1.
[[noreturn]] void checked_out_of_memory();

// Prints "tallisk: write error: <reason>" for errno and exits with status 1.
[[noreturn]] void checked_write_error();

// malloc that never returns null.
void *checked_malloc(std::size_t bytes);

// An uninitialised heap array of n elements of T, released with std::free.
template <typename T>
T *checked_array(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) checked_out_of_memory();
  return static_cast<T *>(checked_malloc(n * sizeof(T)));
}

// Has GMP (and FLINT, when it multiplies) allocate through functions that end
// the run with "tallisk: out of memory" and exit status 1 when the heap cannot
// serve, as the program's own allocations do, instead of their abort.
void checked_gmp_memory();

// Flushes stdout; a failed or earlier failed write ends the run.
void checked_flush();

}  // namespace tallisk
