// Large blocks: each a mapping of its own, kept when freed for the next
// large block instead of going back to the kernel at once.
//
// A block mapped afresh costs a page fault for every page and the kernel's
// zeroing of it; the series, the float phase and the conversion make and
// free blocks of the same few sizes (products, transforms' rooms) over and
// over, and glibc maps each one beyond its threshold afresh.  The kept
// blocks never take the mapped blocks, free and in use, past the most that
// were in use at once since they were last given back (blocks_give_back,
// which unmaps them), so they do not raise the peak the mapped blocks would
// have reached anyway.
//
// Thread-safe; the allocation functions of GMP, FLINT and the program's own
// large tables (sys/alloc.cpp) take blocks from here from the threshold on.
#pragma once

#include <cstddef>

namespace tallisk {

// Blocks of at least `bytes` are large from now on; 0 turns the large
// blocks off (every block goes to the heap).  Blocks made before keep
// their kind.
void blocks_set_threshold(std::size_t bytes);

// Whether freed large blocks are kept from now on (else unmapped at once,
// as glibc's own mapped blocks are); off at first.
void blocks_set_keep(bool keep);

// Whether a block of `bytes` is large now.
bool blocks_large(std::size_t bytes);

// A large block of `bytes` (zeros: all zero), 64-byte aligned; never null.
void *blocks_allocate(std::size_t bytes, bool zeros = false);

// Whether `block` is a large block in use, and the bytes it may hold.
bool blocks_owns(const void *block);
std::size_t blocks_length(const void *block);

// The large block `block` made `bytes` long, its content kept up to the
// shorter length; it stays a large block whatever its size.
void *blocks_reallocate(void *block, std::size_t bytes);

// Frees the large block `block`: kept for reuse, or unmapped.
void blocks_free(void *block);

// Bytes of the large blocks in use (their mappings), and of those kept.
std::size_t blocks_in_use();
std::size_t blocks_kept();

// Unmaps the kept blocks; from now on they are held to the most in use
// from here.
void blocks_give_back();

}  // namespace tallisk
