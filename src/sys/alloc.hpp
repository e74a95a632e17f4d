// The run's allocation functions: those GMP, FLINT and C++ allocate
// through, and the program's large tables.  Each serves a block from the
// heap, from the large blocks' layer (sys/blocks.hpp), or, past the memory
// the run may hold, from the scratch folder's files (sys/spill.hpp); one
// that cannot be served ends the run as sys/failure.hpp says.
#pragma once

#include <cstddef>
#include <string>

#include "sys/failure.hpp"

namespace tallisk {

// A large table of the run's own (the sieve, factor lists), which goes to
// a file of the scratch folder when the run keeps its numbers there
// (spill.hpp), released with checked_release.
void *checked_block(std::size_t bytes);
void checked_release(void *block);
template <typename T>
T *checked_block_array(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) checked_out_of_memory();
  return static_cast<T *>(checked_block(n * sizeof(T)));
}

// The allocator of the program's large texts, over checked_block: past the
// memory, the number's digits go to the scratch folder as its numbers do.
// In memory they took as many bytes as digits beside the numbers' rooms:
// at the largest count 10 GB, past what the machine had.
template <typename T>
struct checked_allocator {
  using value_type = T;
  checked_allocator() = default;
  template <typename U>
  checked_allocator(const checked_allocator<U> &) {}
  T *allocate(std::size_t n) { return checked_block_array<T>(n); }
  void deallocate(T *block, std::size_t) { checked_release(block); }
  friend bool operator==(const checked_allocator &, const checked_allocator &) { return true; }
};

// The printed number's text.
using number_text = std::basic_string<char, std::char_traits<char>, checked_allocator<char>>;

// Has GMP (and FLINT, when it multiplies) allocate through functions that end
// the run with "tallisk: out of memory" and exit status 1 when the heap cannot
// serve, as the program's own allocations do, instead of their abort; and
// C++'s operator new end it the same way instead of throwing.
void checked_memory();

}  // namespace tallisk
