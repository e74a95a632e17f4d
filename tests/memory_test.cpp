// The memory policy: the estimate, the thread cap, the budgets of each
// phase, and the allocator settings that the budgets rely on.
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "run/compute.hpp"
#include "plan/plan.hpp"
#include "run/memory.hpp"
#include "series/series.hpp"

namespace tallisk {
namespace {

TEST(Memory, EstimateFollowsTheMeasuredTrend) {
  // The measured peaks: 11 MB at a million digits, 67 MB at ten million, 706
  // MB at a hundred million, 6.2 GB at a billion (GMP alone, one thread).
  struct {
    std::uint64_t digits;
    double measured_mb;
  } peaks[] = {{1000000, 11}, {10000000, 67}, {100000000, 706}, {1000000000, 6200}};
  for (auto [digits, measured] : peaks) {
    double estimate = static_cast<double>(pi_memory_estimate(digits)) / (1 << 20);
    EXPECT_GT(estimate, measured * 0.9) << digits;
    EXPECT_LT(estimate, measured * 1.3) << digits;
  }
  // With threads, one and a half times the single run, however many.
  for (int threads : {2, 16}) EXPECT_EQ(pi_memory_estimate(10000000, threads), pi_memory_estimate(10000000) / 2 * 3);
  EXPECT_EQ(pi_memory_estimate(0), pi_base_memory);
}

TEST(Memory, ThreadsAreCappedAtTheTopRanges) {
  struct {
    int asked, used;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {16, 16}, {17, 16}, {1024, 16}};
  for (auto [asked, used] : cases) EXPECT_EQ(pi_threads(asked), used) << asked;
}

TEST(Memory, BudgetsByCountAndThreads) {
  if (!prod_heap_readable()) {
    // Without a readable heap: a cap on the products' size, the same for
    // every phase.
    pi_budgets b = pi_memory_plan(10000000, 33300000, 1);
    EXPECT_LT(b.series.max_limbs, prod_no_limit);
    EXPECT_EQ(b.later.max_limbs, b.series.max_limbs);
    return;
  }
  for (std::uint64_t digits : {1000000ull, 10000000ull, 100000000ull, 1000000000ull}) {
    SCOPED_TRACE(digits);
    std::uint64_t bits = digits * 10 / 3;
    pi_budgets one = pi_memory_plan(digits, bits, 1), many = pi_memory_plan(digits, bits, 8);
    std::size_t estimate = pi_memory_estimate(digits);
    // No cap on a product's size: the heap ceiling alone decides.
    EXPECT_EQ(one.series.max_limbs, prod_no_limit);
    EXPECT_EQ(many.later.max_limbs, prod_no_limit);
    // One thread: seven tenths of what the run itself holds, in every phase.
    EXPECT_EQ(one.series.heap_bytes, (estimate - pi_base_memory) / 10 * 7);
    EXPECT_EQ(one.later.heap_bytes, one.series.heap_bytes);
    // Threads: twice that in the series, and in the later phases a little
    // more.  From ten million digits on, where the phases' own products
    // dominate their fixed part, below the whole run's estimate; below, the
    // fixed part lifts the ceiling above what such a run holds.
    EXPECT_EQ(many.series.heap_bytes, 2 * one.series.heap_bytes);
    EXPECT_EQ(many.later.heap_bytes, many.series.heap_bytes + pi_later_extra);
    if (digits >= 10000000) {
      EXPECT_LT(many.later.heap_bytes, pi_memory_estimate(digits, 8));
    }
    // The same for any number of threads above one.
    EXPECT_EQ(pi_memory_plan(digits, bits, 2).later.heap_bytes, many.later.heap_bytes);
    // The conversion: the later phases' ceiling.  On one thread the series
    // and the conversion take the kept transforms wherever they take a
    // product, also where the run's largest numbers have left their range
    // (from about 34M digits on); the float phase only within it (and where
    // the build has them).  On threads, FLINT's.
    EXPECT_EQ(one.conversion.heap_bytes, one.later.heap_bytes);
    EXPECT_TRUE(one.series.own_transforms);
    EXPECT_TRUE(one.conversion.own_transforms);
    EXPECT_EQ(one.later.own_transforms, prod_own_range(1) && digits <= 10000000);
    for (const prod_budget &b : {many.series, many.later, many.conversion}) EXPECT_FALSE(b.own_transforms);
    // One thread with memory to spare: higher ceilings, the series' higher
    // still; the lower ones come back where the estimate is more than half
    // the memory, and with threads.
    pi_budgets roomy = pi_memory_plan(digits, bits, 1, 2 * estimate);
    EXPECT_EQ(roomy.later.heap_bytes, (estimate - pi_base_memory) / 10 * pi_roomy_tenths);
    EXPECT_GT(roomy.later.heap_bytes, one.later.heap_bytes);
    EXPECT_EQ(roomy.series.heap_bytes, roomy.later.heap_bytes + pi_roomy_extra);
    EXPECT_EQ(pi_memory_plan(digits, bits, 1, 2 * estimate - 2).series.heap_bytes, one.series.heap_bytes);
    EXPECT_EQ(pi_memory_plan(digits, bits, 8, 100 * estimate).series.heap_bytes, many.series.heap_bytes);
    // Freed large blocks are kept where the memory is to spare, on any
    // threads, where FLINT multiplies; not where it is not, nor where it
    // is not known.
#if TALLISK_HAVE_FLINT
    constexpr bool flint = true;
#else
    constexpr bool flint = false;
#endif
    EXPECT_EQ(roomy.keep_blocks, flint);
    EXPECT_EQ(pi_memory_plan(digits, bits, 8, 2 * pi_memory_estimate(digits, 8)).keep_blocks, flint);
    EXPECT_FALSE(pi_memory_plan(digits, bits, 8, 2 * pi_memory_estimate(digits, 8) - 2).keep_blocks);
    EXPECT_FALSE(one.keep_blocks);
  }
}

TEST(Memory, PastTheMemoryEachProductGetsAShare) {
  // An estimate above what the run may hold: no heap ceiling (the numbers
  // live in files, which the heap's counts do not see), and every product
  // cut to a share of the memory, in every phase and on any threads.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::uint64_t digits = 100000000, bits = digits * 10 / 3;
    std::uint64_t memory = pi_memory_estimate(digits, threads) - 1;
    pi_budgets b = pi_memory_plan(digits, bits, threads, memory);
    EXPECT_EQ(b.series.max_limbs, static_cast<mp_size_t>(memory / pi_spill_share / sizeof(mp_limb_t)));
    EXPECT_EQ(b.series.heap_bytes, 0u);
    EXPECT_EQ(b.later.max_limbs, b.series.max_limbs);
    EXPECT_EQ(b.later.heap_bytes, 0u);
    // Never below what the engine's products need to be worth splitting.
    EXPECT_EQ(pi_memory_plan(digits, bits, threads, 1000).series.max_limbs, 2 * prod_flint_limbs);
  }
}

#if defined(__GLIBC__)
// The ceilings count on glibc mapping a block of pi_mapped_bytes or more on
// its own, so that it goes back when freed, and keeping smaller ones in the
// heap; the phases after the series keep larger ones too.
TEST(Memory, HeapSettingsMapLargeBlocksOnTheirOwn) {
  if (!prod_heap_readable()) GTEST_SKIP() << "the heap's own counts cannot be read here";
  pi_heap_settings();
  auto mapped = [] { return mallinfo2().hblkhd; };
  static void *volatile block;  // kept where the compiler cannot drop the allocation
  std::size_t before = mapped();
  block = std::malloc(2 * pi_mapped_bytes);
  EXPECT_GE(mapped(), before + 2 * pi_mapped_bytes);
  std::free(block);
  EXPECT_EQ(mapped(), before);
  block = std::malloc(pi_mapped_bytes / 2);
  EXPECT_EQ(mapped(), before);
  std::free(block);
  // After the series, blocks up to pi_reused_bytes stay in the heap.  A run
  // starts with the series' settings and the heap's free room given back,
  // and one below pi_reuse_bits keeps them: large blocks are mapped again.
  pi_heap_reuse(pi_reuse_bits);
  block = std::malloc(pi_reused_bytes / 2);
  EXPECT_EQ(mapped(), before);
  std::free(block);
  pi_phases phases;
  ASSERT_LT(ext_precision(1000), pi_reuse_bits);
  pi_compute(ext_precision(1000), run_plan(1000), false, 1, phases);
  block = std::malloc(2 * pi_mapped_bytes);
  EXPECT_GE(mapped(), before + 2 * pi_mapped_bytes);
  std::free(block);
#if TALLISK_HAVE_FLINT
  // The series of a large run on one thread keeps larger blocks; with
  // threads it maps them from pi_mapped_bytes.
  const std::uint64_t bits = std::uint64_t{64} << 20;
  ASSERT_EQ(pi_series_mapped_bytes(bits), std::size_t{1} << 20);
  pi_heap_settings(bits, 1);
  block = std::malloc(pi_series_mapped_bytes(bits) / 2);
  EXPECT_EQ(mapped(), before);
  std::free(block);
  pi_heap_settings(bits, 2);
  prod_heap_trim();  // the free block above goes, or it would serve again
  block = std::malloc(pi_series_mapped_bytes(bits) / 2);
  EXPECT_GE(mapped(), before + pi_series_mapped_bytes(bits) / 2);
  std::free(block);
  pi_heap_settings();
#endif
}

// The series' threshold grows with the precision, between the smallest
// runs' and glibc's largest, where FLINT multiplies.
#if TALLISK_HAVE_FLINT
TEST(Memory, SeriesMappedBytesFollowThePrecision) {
  struct {
    std::uint64_t bits;
    std::size_t want;
  } cases[] = {{0, pi_mapped_bytes},
               {pi_series_mapped_share * pi_mapped_bytes, pi_mapped_bytes},
               {pi_series_mapped_share * (std::uint64_t{5} << 20), std::size_t{5} << 20},
               {pi_series_mapped_share * (std::uint64_t{1} << 40), pi_reused_bytes}};
  for (auto &c : cases) EXPECT_EQ(pi_series_mapped_bytes(c.bits), c.want) << c.bits;
}
#endif
#endif

}  // namespace
}  // namespace tallisk
