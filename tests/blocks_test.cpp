// The large blocks: mappings of their own, kept when freed for the next
// one, never more of them than the most that were in use at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gmp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/blocks.hpp"
#include "support.hpp"
#include "sys/alloc.hpp"
#include "sys/spill.hpp"

namespace tallisk {
namespace {

#if defined(__linux__)

class Blocks : public ::testing::Test {
 protected:
  static constexpr std::size_t threshold = std::size_t{64} << 10;
  void SetUp() override {
    blocks_give_back();
    blocks_set_threshold(threshold);
    blocks_set_keep(true);
  }
  void TearDown() override {
    blocks_set_keep(false);
    blocks_set_threshold(0);
    blocks_give_back();
  }
};

TEST_F(Blocks, AFreedBlockServesTheNextThatFitsAndIsZeroedWhenAsked) {
  constexpr std::size_t big = std::size_t{4} << 20, smaller = std::size_t{3} << 20;
  auto *a = static_cast<unsigned char *>(blocks_allocate(big));
  ASSERT_TRUE(blocks_owns(a));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 64, 0u);
  std::memset(a, 0xab, big);
  blocks_free(a);
  EXPECT_FALSE(blocks_owns(a));
  EXPECT_GE(blocks_kept(), big);
  auto *b = static_cast<unsigned char *>(blocks_allocate(smaller, true));
  // The same pages, cut to the new length (qemu-user's mremap may move them).
  EXPECT_TRUE(TALLISK_EMULATED || b == a) << static_cast<void *>(b) << " against " << static_cast<void *>(a);
  EXPECT_EQ(blocks_kept(), 0u);
  EXPECT_TRUE(std::all_of(b, b + smaller, [](unsigned char c) { return c == 0; }));
  blocks_free(b);

  // One below the threshold by now would serve nothing: unmapped when freed;
  // and so is every block while they are not kept.
  void *c = blocks_allocate(threshold);
  blocks_give_back();
  blocks_set_threshold(2 * threshold);
  blocks_free(c);
  EXPECT_EQ(blocks_kept(), 0u);
  blocks_set_keep(false);
  blocks_free(blocks_allocate(big));
  EXPECT_EQ(blocks_kept(), 0u);
  // Heap blocks are not the layer's.
  void *heap = std::malloc(threshold);
  EXPECT_FALSE(blocks_owns(heap));
  std::free(heap);
}

// Random blocks made, resized and freed, each filled with its own byte: the
// contents survive every resize and reuse, and the blocks mapped, free and
// in use, never hold more than the most in use at any moment before.
TEST_F(Blocks, KeepTheirContentAndNeverPassTheMostInUse) {
  std::mt19937_64 random(20261219);
  struct live {
    unsigned char *p;
    std::size_t bytes;
    unsigned char fill;
  };
  std::vector<live> blocks;
  std::size_t most = 0;
  auto intact = [](const live &b) {
    return std::all_of(b.p, b.p + b.bytes, [&](unsigned char c) { return c == b.fill; });
  };
  for (int step = 0; step < 300; step++) {
    std::size_t bytes = threshold + random() % (std::size_t{512} << 10);
    unsigned op = static_cast<unsigned>(random() % 3);
    if (blocks.empty() || (op == 0 && blocks.size() < 12)) {
      bool zeros = random() % 2;
      auto *p = static_cast<unsigned char *>(blocks_allocate(bytes, zeros));
      if (zeros) {
        ASSERT_TRUE(std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; }));
      }
      auto fill = static_cast<unsigned char>(step);
      std::memset(p, fill, bytes);
      blocks.push_back({p, bytes, fill});
    } else {
      std::size_t at = random() % blocks.size();
      live &b = blocks[at];
      ASSERT_TRUE(intact(b)) << step;
      if (op == 1) {
        b.p = static_cast<unsigned char *>(blocks_reallocate(b.p, bytes));
        b.bytes = std::min(b.bytes, bytes);
        ASSERT_TRUE(intact(b)) << step;
        std::memset(b.p, b.fill, bytes);
        b.bytes = bytes;
      } else {
        blocks_free(b.p);
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    most = std::max(most, blocks_in_use());
    ASSERT_LE(blocks_in_use() + blocks_kept(), most) << step;
  }
  for (const live &b : blocks) {
    EXPECT_TRUE(intact(b));
    blocks_free(b.p);
  }
  EXPECT_EQ(blocks_in_use(), 0u);
}

// Large blocks made before a run's numbers go to files are moved into
// them with their content, or freed, once they do.
TEST_F(Blocks, OnesFromBeforeTheScratchFilesMoveIntoThem) {
  std::string made = test_temp_folder("tallisk-blocks-test-");
  const char *folder = made.c_str();
  pid_t child = fork();
  if (child == 0) {
    auto *a = static_cast<unsigned char *>(blocks_allocate(2 * threshold));
    std::memset(a, 7, 2 * threshold);
    void *b = blocks_allocate(2 * threshold);
    spill_start(folder, 0);
    auto *moved = static_cast<unsigned char *>(spill_reallocate(a, 4 * threshold));
    bool kept = std::all_of(moved, moved + 2 * threshold, [](unsigned char c) { return c == 7; });
    spill_free(b);
    spill_free(moved);
    _exit(kept && blocks_in_use() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  rmdir(folder);
}

// GMP's numbers through the run's allocation functions: one that grows
// past the threshold moves from the heap into a large block with its value,
// and one made there goes back with the rest when freed.
TEST_F(Blocks, GmpNumbersMoveIntoThemWithTheirValue) {
  checked_memory();
  std::size_t before = blocks_in_use();
  gmp_randstate_t state;
  gmp_randinit_default(state);
  mpz_t x, copy;
  mpz_inits(x, copy, nullptr);
  mpz_urandomb(x, state, 1000 * GMP_NUMB_BITS);
  mpz_set(copy, x);
  EXPECT_FALSE(blocks_owns(mpz_limbs_read(x)));
  mpz_realloc2(x, 4 * threshold * 8);
  EXPECT_TRUE(blocks_owns(mpz_limbs_read(x)));
  EXPECT_EQ(mpz_cmp(x, copy), 0);
  mpz_mul(x, x, x);
  mpz_mul(copy, copy, copy);
  EXPECT_EQ(mpz_cmp(x, copy), 0);
  mpz_clears(x, copy, nullptr);
  gmp_randclear(state);
  EXPECT_EQ(blocks_in_use(), before);
}

#endif

}  // namespace
}  // namespace tallisk
