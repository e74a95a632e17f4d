/*
 * Ends the run from wherever a heap request or a write to stdout fails, so callers need no error
 * path. The allocation hooks installed in GMP and FLINT share the exits and the malloc heap used
 * here.
 */
#include "checked.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gmp.h>
#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#endif

namespace tallisk {

void checked_out_of_memory() {
  std::fputs("tallisk: out of memory\n", stderr);
  std::exit(1);
}

void checked_write_error() {
  // The stream's error flag can outlast the errno of the write that set it; EIO replaces a 0,
  // which would print as success.
  std::fprintf(stderr, "tallisk: write error: %s\n", std::strerror(errno ? errno : EIO));
  std::exit(1);
}

void *checked_malloc(std::size_t bytes) {
  void *p = std::malloc(bytes ? bytes : 1);
  if (!p) checked_out_of_memory();
  return p;
}

namespace {

void *checked_realloc(void *block, std::size_t bytes) {
  // A realloc to 0 bytes may free the block and return null, which would pass for exhaustion.
  void *p = std::realloc(block, bytes ? bytes : 1);
  if (!p) checked_out_of_memory();
  return p;
}

void *gmp_allocate(std::size_t bytes) { return checked_malloc(bytes); }

void *gmp_reallocate(void *block, std::size_t, std::size_t bytes) { return checked_realloc(block, bytes); }

void gmp_free(void *block, std::size_t) { std::free(block); }

#if TALLISK_HAVE_FLINT
void *flint_allocate(std::size_t bytes) { return checked_malloc(bytes); }

void *flint_allocate_zeros(std::size_t count, std::size_t size) {
  void *p = std::calloc(count ? count : 1, size ? size : 1);
  if (!p) checked_out_of_memory();
  return p;
}

void *flint_reallocate(void *block, std::size_t bytes) { return checked_realloc(block, bytes); }
#endif

}  // namespace

void checked_gmp_memory() {
  mp_set_memory_functions(gmp_allocate, gmp_reallocate, gmp_free);
#if TALLISK_HAVE_FLINT
  // FLINT's products allocate their transforms through FLINT's functions.
  __flint_set_memory_functions(flint_allocate, flint_allocate_zeros, flint_reallocate, std::free);
#endif
}

void checked_flush() {
  // With nothing left to flush, fflush can succeed after an earlier write failed; ferror still
  // reports that one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) checked_write_error();
}

}  // namespace tallisk
