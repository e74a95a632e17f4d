#include "sys/alloc.hpp"

#include "sys/blocks.hpp"
#include "sys/failure.hpp"
#include "sys/spill.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <malloc.h>
#endif

#include <gmp.h>
#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#endif

namespace tallisk {

namespace {

// A block in memory: a large one of its own (blocks.hpp), or the heap's.
void *memory_allocate(std::size_t bytes, bool zeros) {
  if (blocks_large(bytes)) return blocks_allocate(bytes, zeros);
  void *p = zeros ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!p) checked_out_of_memory();
  return p;
}

void memory_free(void *block) { blocks_owns(block) ? blocks_free(block) : std::free(block); }

}  // namespace

void *checked_block(std::size_t bytes) {
  return spill_active() ? spill_allocate(bytes, false, false) : memory_allocate(bytes, false);
}

void checked_release(void *block) { spill_active() ? spill_free(block) : memory_free(block); }

namespace {

// A block made `bytes` long: a large one stays large; a heap one becomes
// large where the new length is.
void *memory_reallocate(void *block, std::size_t bytes) {
  if (block && blocks_owns(block)) return blocks_reallocate(block, bytes);
#if defined(__linux__)
  if (block && blocks_large(bytes)) {
    void *moved = blocks_allocate(bytes);
    std::memcpy(moved, block, std::min(bytes, malloc_usable_size(block)));
    std::free(block);
    return moved;
  }
#endif
  void *p = std::realloc(block, bytes ? bytes : 1);
  if (!p) checked_out_of_memory();
  return p;
}

// Past the memory the run may hold (spill.hpp), GMP's and FLINT's blocks
// go through the scratch folder's functions.
void *gmp_allocate(std::size_t bytes) { return spill_active() ? spill_allocate(bytes) : memory_allocate(bytes, false); }

void *gmp_reallocate(void *block, std::size_t, std::size_t bytes) {
  return spill_active() ? spill_reallocate(block, bytes) : memory_reallocate(block, bytes);
}

void gmp_free(void *block, std::size_t) { spill_active() ? spill_free(block) : memory_free(block); }

#if TALLISK_HAVE_FLINT
void *flint_allocate(std::size_t bytes) { return gmp_allocate(bytes); }

void *flint_allocate_zeros(std::size_t count, std::size_t size) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) checked_out_of_memory();
  if (spill_active()) return spill_allocate(count * size, true);
  return memory_allocate(count * size, true);
}

void *flint_reallocate(void *block, std::size_t bytes) { return gmp_reallocate(block, 0, bytes); }

void flint_free(void *block) { gmp_free(block, 0); }
#endif

}  // namespace

void checked_memory() {
  // C++'s allocations too: operator new calls the handler when the heap
  // cannot serve, and it ends the run with the one message, on whichever
  // thread it happens, instead of an exception that a thread would end the
  // process on.
  std::set_new_handler(checked_out_of_memory);
  mp_set_memory_functions(gmp_allocate, gmp_reallocate, gmp_free);
#if TALLISK_HAVE_FLINT
  // FLINT's products allocate their transforms through FLINT's functions.
  __flint_set_memory_functions(flint_allocate, flint_allocate_zeros, flint_reallocate, flint_free);
#endif
}

}  // namespace tallisk
