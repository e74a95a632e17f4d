#include "run/memory.hpp"

#include "sys/blocks.hpp"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gmp.h>

namespace tallisk {

int pi_threads(int threads) { return std::clamp(threads, 1, pi_max_threads); }

std::uint64_t pi_memory_estimate(std::uint64_t digits, int threads) {
  std::uint64_t single = pi_base_memory + digits / 5 * pi_bytes_per_5_digits;
  return threads > 1 ? single / 2 * pi_threaded_halves : single;
}

namespace {

// Whether the memory is to spare: the run's estimate at most 1 /
// pi_roomy_room of what it may hold (0: not known).
bool memory_to_spare(std::uint64_t digits, int threads, std::uint64_t memory) {
  return memory != 0 && pi_memory_estimate(digits, threads) <= memory / pi_roomy_room;
}

pi_budgets plan_phases(std::uint64_t digits, std::uint64_t bits, int threads, std::uint64_t memory) {
  pi_budgets budgets;
  if (memory != 0 && pi_memory_estimate(digits, threads) > memory) {
    // The same cap for every phase and thread count: dividing it among the
    // series' threads, whose products run at once, made such runs slower
    // (bench/results/tuning.md).
    auto cap = static_cast<mp_size_t>(memory / pi_spill_share / sizeof(mp_limb_t));
    budgets.series.max_limbs = std::max(cap, 2 * prod_flint_limbs);
    budgets.later = budgets.series;
    return budgets;
  }
  if (!prod_heap_readable()) {
    budgets.series.max_limbs = static_cast<mp_size_t>(bits / 4 / GMP_NUMB_BITS) + 2 * prod_flint_limbs;
    budgets.later = budgets.series;
    return budgets;
  }
  std::uint64_t tenth = (pi_memory_estimate(digits) - pi_base_memory) / 10;
  if (threads == 1 && memory_to_spare(digits, threads, memory)) {
    budgets.later.heap_bytes = static_cast<std::size_t>(tenth * pi_roomy_tenths);
    budgets.series.heap_bytes = budgets.later.heap_bytes + pi_roomy_extra;
    return budgets;
  }
  auto single = static_cast<std::size_t>(tenth * pi_ceiling_tenths);
  budgets.series.heap_bytes = single;
  budgets.later.heap_bytes = single;
  if (threads > 1) {
    budgets.series.heap_bytes = single * pi_thread_heap;
    budgets.later.heap_bytes = budgets.series.heap_bytes + pi_later_extra;
  }
  return budgets;
}

}  // namespace

pi_budgets pi_memory_plan(std::uint64_t digits, std::uint64_t bits, int threads, std::uint64_t memory) {
  pi_budgets budgets = plan_phases(digits, bits, threads, memory);
#if TALLISK_HAVE_FLINT
  budgets.keep_blocks = memory_to_spare(digits, threads, memory);
#endif
  // On one thread the series' and the conversion's products take the kept
  // transforms wherever they are in range.  Both shrink level by level, so
  // where the largest are beyond the range (from about 34M digits on)
  // those are FLINT's and the rest the transforms': the two rooms meet at
  // the top levels only, faster than FLINT's products alone for the same
  // peak (bench/results/tuning.md).  The float phase's numbers all have the
  // run's size, and take them only where those are in range.
  bool one = threads == 1;
  budgets.series.own_transforms = one;
  budgets.later.own_transforms =
      one && prod_own_range(static_cast<mp_size_t>(bits / GMP_NUMB_BITS) + pi_own_margin);
  budgets.conversion = budgets.later;
  budgets.conversion.own_transforms = one;
  return budgets;
}

std::size_t pi_series_mapped_bytes(std::uint64_t bits) {
#if TALLISK_HAVE_FLINT
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bits / pi_series_mapped_share, pi_mapped_bytes, pi_reused_bytes));
#else
  (void)bits;
  return pi_mapped_bytes;
#endif
}

void pi_heap_settings(std::uint64_t bits, int threads, bool keep_blocks) {
  blocks_set_keep(keep_blocks);
#if defined(__GLIBC__)
  std::size_t mapped = threads == 1 ? pi_series_mapped_bytes(bits) : pi_mapped_bytes;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(mapped));
  mallopt(M_ARENA_MAX, 1);
  blocks_set_threshold(mapped);
#else
  (void)bits, (void)threads;
#endif
}

void pi_heap_reuse(std::uint64_t bits) {
#if defined(__GLIBC__)
  if (bits < pi_reuse_bits) return;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(pi_reused_bytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(pi_reused_bytes));
  blocks_set_threshold(pi_reused_bytes);
#else
  (void)bits;
#endif
}

}  // namespace tallisk
