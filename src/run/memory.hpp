// The run's memory policy, in one place: the estimate of its peak, the
// threads it computes with, what its products may take in each phase, and
// the allocator settings those figures rely on.  The figures behind the
// constants are in the README (Threads, The product engine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mul/product.hpp"

namespace tallisk {

// The program's own memory, whatever the count.
constexpr std::uint64_t pi_base_memory = std::uint64_t{4} << 20;
// The peak grows by 36 bytes for every 5 digits (7.2 a digit), on the
// measured trend from a million to a billion digits.
constexpr std::uint64_t pi_bytes_per_5_digits = 36;
// A threaded run's peak: at most this many halves of the single one.
constexpr std::uint64_t pi_threaded_halves = 3;

// The heap ceiling of the series, in tenths of the estimate less the
// program's own: it keeps the whole process's peak (the program, its
// libraries and the heap's free blocks besides) within 1.2 times that of
// the run on GMP alone, whose products need no transform room.
constexpr std::uint64_t pi_ceiling_tenths = 7;
// A run on one thread with memory to spare has a ceiling of
// pi_roomy_tenths on every phase, and pi_roomy_extra more on the series:
// under pi_ceiling_tenths the series' splits cost time, and above it only
// the top combine's largest products split.  The extra keeps the series of
// small runs, whose heap is mostly what does not grow with the count, from
// splitting at all; after the series the float phase's largest products,
// split, keep the peak of such runs down.  The memory is to spare where the
// estimate is at most 1 / pi_roomy_room of what the run may hold.  How they
// were chosen: bench/results/tuning.md.
constexpr std::uint64_t pi_roomy_tenths = 8;
constexpr std::size_t pi_roomy_extra = std::size_t{12} << 20;
constexpr std::uint64_t pi_roomy_room = 2;
// With threads, the series' ceiling is this many times the single one:
// every thread's subtree holds factor lists and stacks of its own, and
// under the single ceiling nearly every product would be split.
constexpr std::size_t pi_thread_heap = 2;
// With threads, the phases after the series (the float phase and the
// conversion) take the series' ceiling and pi_later_extra: their products
// spread over the engine's threads, whose room grows with them, and a
// split product's pieces spread worse (the last product at 100M on 8
// threads: 0.32 s split, 0.13 s whole).
constexpr std::size_t pi_later_extra = std::size_t{12} << 20;

// Past the memory a run may hold, its large numbers live in files
// (spill.hpp) and no product's result may take more than this share of that
// memory: with its operands and FLINT's transform room, a product then
// touches a few shares at a time.
constexpr std::uint64_t pi_spill_share = 16;

// A run on one thread whose numbers' limbs, and pi_own_margin more, are
// within the kept transforms' range for one product (prod_own_range) takes
// the float phase's products on them too, faster than FLINT's at the same
// peak.  Where the largest are beyond it, the two engines' rooms do not fit
// side by side under the ceiling, and each one given back would be made
// afresh for the next (bench/results/tuning.md).
constexpr mp_size_t pi_own_margin = 64;

// The most threads a run computes with.  The series' threads split its top
// ranges in halves until each has one; below the 16 ranges of its fourth
// level each further split holds a subtree's stacks, lists and sieve for
// little gain in time and much in memory.
constexpr int pi_max_threads = 16;

// The threads a run computes with when asked for `threads`: 1 to
// pi_max_threads.
int pi_threads(int threads);

// The peak memory of a run for `digits` digits on `threads` threads, in
// bytes.
std::uint64_t pi_memory_estimate(std::uint64_t digits, int threads = 1);

// What the products of each phase of a run may take (prod_mul).
struct pi_budgets {
  prod_budget series;      // the series and its combines
  prod_budget later;       // the float phase
  prod_budget conversion;  // the conversion: later's ceiling and cap
  // Whether freed large blocks are kept for reuse (blocks.hpp): where the
  // memory is to spare, and FLINT multiplies.  A kept block has all the
  // pages its last use touched, where a fresh one has only those its own
  // use touches, so that elsewhere the peak would pass the estimate; on GMP
  // alone, whose series maps its blocks from 128 KB on, the blocks kept
  // would raise its peak for no time (bench/results/tuning.md).
  bool keep_blocks = false;
};

// The budgets of a run for `digits` with `bits` of precision and `threads`
// threads, that may hold `memory` bytes (0 where that is not known).
// FLINT's transforms need several times a product's size, so that the
// largest would raise the run's peak.  On one thread with memory to spare
// the ceiling is higher (pi_roomy_tenths).  Otherwise, where the heap can be read, a ceiling on it
// decides which products are split, and there is no cap; elsewhere (the
// sanitizers keep their own books) the products beyond a quarter of the
// result's bits are split.  When the estimate exceeds `memory`, the run's
// numbers go to files and each product is cut to pi_spill_share of it.
pi_budgets pi_memory_plan(std::uint64_t digits, std::uint64_t bits, int threads, std::uint64_t memory = 0);

// The allocator settings the ceilings rely on (glibc's): freed blocks below
// pi_mapped_bytes stay in the heap for reuse, larger ones (the numbers of
// the upper levels, FLINT's transforms) are mapped on their own (large
// blocks, blocks.hpp) and given back when freed, or with `keep_blocks`
// kept for the next large block, and all threads share one heap, so that a
// block one thread frees serves the next.  Called before the first
// allocation that matters (the heap's arenas are fixed once threads
// start), and again as each run's series begins, after pi_heap_reuse:
// then, for a run on one thread at `bits` of precision, the blocks are
// mapped on their own from pi_series_mapped_bytes(bits).
void pi_heap_settings(std::uint64_t bits = 0, int threads = 1, bool keep_blocks = false);

// After the series of a run at `bits` of precision, for the float phase
// and the conversion: from pi_reuse_bits on, freed blocks up to
// pi_reused_bytes stay in the heap for reuse, and the heap's top is not
// given back below that either; below it, nothing changes.  Those phases make and free blocks of
// the same few sizes over and over (their products' results and FLINT's
// transforms), and a block mapped afresh costs a page fault for each of its
// pages.  The blocks kept raise the run's peak a little
// (bench/results/tuning.md).  pi_heap_settings puts the series' settings
// back.
void pi_heap_reuse(std::uint64_t bits);
// glibc's largest threshold for mapping a block on its own (64-bit).
constexpr std::size_t pi_reused_bytes = std::size_t{32} << 20;

// From this size a block is mapped on its own.  Larger, the blocks between
// lie free in the heap of small runs and raise their peak, for no time at
// larger counts (bench/results/tuning.md).
constexpr std::size_t pi_mapped_bytes = std::size_t{128} << 10;

// The series of a run on one thread at `bits` of precision keeps its freed
// blocks in the heap up to bits / pi_series_mapped_share bytes, at least
// pi_mapped_bytes and at most pi_reused_bytes: its largest blocks, mapped
// afresh each time (FLINT's transforms among them), cost a page fault a
// page.  On GMP alone it stays pi_mapped_bytes: there larger blocks kept
// raise the peak for no time (bench/results/tuning.md).
constexpr std::uint64_t pi_series_mapped_share = 64;
std::size_t pi_series_mapped_bytes(std::uint64_t bits);

// The precision from which the later phases reuse blocks: that of a float
// mapped on its own, about 316,000 digits; below it their blocks stay in
// the heap anyway (bench/results/tuning.md).
constexpr std::uint64_t pi_reuse_bits = std::uint64_t{8} * pi_mapped_bytes;

}  // namespace tallisk
