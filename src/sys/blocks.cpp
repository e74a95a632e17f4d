#include "sys/blocks.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "sys/failure.hpp"

namespace tallisk {

#if defined(__linux__)

namespace {

// A block starts `offset` bytes into its mapping, 64-byte aligned; the
// mapping's length is written at its start.
constexpr std::size_t offset = 64;

struct mapping {
  char *base;
  std::size_t length;
};

std::atomic<std::size_t> threshold{0};
bool keeping = false;
std::mutex lock;
std::unordered_set<const void *> in_use;
std::vector<mapping> kept;
std::size_t in_use_bytes = 0, kept_bytes = 0, most_in_use = 0;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mapping_length(std::size_t bytes) {
  std::size_t page = page_size();
  if (bytes > SIZE_MAX - offset - page) checked_out_of_memory();
  return (offset + bytes + page - 1) & ~(page - 1);
}

char *block_of(const mapping &m) { return m.base + offset; }

bool shorter(const mapping &a, const mapping &b) { return a.length < b.length; }

mapping mapping_of(const void *block) {
  char *base = static_cast<char *>(const_cast<void *>(block)) - offset;
  return {base, *reinterpret_cast<std::size_t *>(base)};
}

void set_length(mapping &m, std::size_t length) {
  m.length = length;
  *reinterpret_cast<std::size_t *>(m.base) = length;
}

mapping map_fresh(std::size_t length) {
  void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) checked_out_of_memory();
  mapping m{static_cast<char *>(base), 0};
  set_length(m, length);
  return m;
}

// m resized to `length`, moved where it cannot grow in place.
void remap(mapping &m, std::size_t length) {
  void *base = mremap(m.base, m.length, length, MREMAP_MAYMOVE);
  if (base == MAP_FAILED) checked_out_of_memory();
  m.base = static_cast<char *>(base);
  set_length(m, length);
}

// The kept blocks, the smallest first, unmapped until the mapped blocks
// hold no more than the most that were in use at once.  Under the lock.
void drop_kept_above_most() {
  while (!kept.empty() && in_use_bytes + kept_bytes > most_in_use) {
    auto smallest = std::min_element(kept.begin(), kept.end(), shorter);
    kept_bytes -= smallest->length;
    munmap(smallest->base, smallest->length);
    kept.erase(smallest);
  }
}

void count_in_use(std::size_t length) {
  in_use_bytes += length;
  most_in_use = std::max(most_in_use, in_use_bytes);
}

}  // namespace

void blocks_set_threshold(std::size_t bytes) { threshold = bytes; }

void blocks_set_keep(bool keep) {
  std::lock_guard<std::mutex> hold(lock);
  keeping = keep;
}

bool blocks_large(std::size_t bytes) {
  std::size_t from = threshold.load(std::memory_order_relaxed);
  return from != 0 && bytes >= from;
}

void *blocks_allocate(std::size_t bytes, bool zeros) {
  std::size_t length = mapping_length(bytes);
  std::lock_guard<std::mutex> hold(lock);
  // The shortest kept block that holds it, cut to its length; else the
  // longest kept one grown to it, whose pages are there already; else a
  // fresh mapping, all zeros.
  auto fit = kept.end();
  for (auto k = kept.begin(); k != kept.end(); ++k)
    if (k->length >= length && (fit == kept.end() || k->length < fit->length)) fit = k;
  if (fit == kept.end() && !kept.empty()) fit = std::max_element(kept.begin(), kept.end(), shorter);
  mapping m;
  std::size_t dirty = 0;
  if (fit != kept.end()) {
    m = *fit;
    kept_bytes -= m.length;
    kept.erase(fit);
    dirty = std::min(bytes, m.length - offset);
    if (m.length != length) remap(m, length);
  } else {
    m = map_fresh(length);
  }
  if (zeros && dirty) std::memset(block_of(m), 0, dirty);
  count_in_use(length);
  drop_kept_above_most();
  in_use.insert(block_of(m));
  return block_of(m);
}

bool blocks_owns(const void *block) {
  if ((reinterpret_cast<std::uintptr_t>(block) & (page_size() - 1)) != offset) return false;
  std::lock_guard<std::mutex> hold(lock);
  return in_use.count(block) != 0;
}

std::size_t blocks_length(const void *block) { return mapping_of(block).length - offset; }

void *blocks_reallocate(void *block, std::size_t bytes) {
  std::size_t length = mapping_length(bytes);
  std::lock_guard<std::mutex> hold(lock);
  mapping m = mapping_of(block);
  if (m.length == length) return block;
  in_use.erase(block);
  in_use_bytes -= m.length;
  remap(m, length);
  count_in_use(length);
  drop_kept_above_most();
  in_use.insert(block_of(m));
  return block_of(m);
}

void blocks_free(void *block) {
  std::lock_guard<std::mutex> hold(lock);
  mapping m = mapping_of(block);
  in_use.erase(block);
  in_use_bytes -= m.length;
  // Unmapped where blocks are not kept, and where it is below the
  // threshold by now, since it would serve no later block.
  if (!keeping || !blocks_large(m.length - offset)) {
    munmap(m.base, m.length);
    return;
  }
  kept.push_back(m);
  kept_bytes += m.length;
}

std::size_t blocks_in_use() {
  std::lock_guard<std::mutex> hold(lock);
  return in_use_bytes;
}

std::size_t blocks_kept() {
  std::lock_guard<std::mutex> hold(lock);
  return kept_bytes;
}

void blocks_give_back() {
  std::lock_guard<std::mutex> hold(lock);
  for (const mapping &m : kept) munmap(m.base, m.length);
  kept.clear();
  kept_bytes = 0;
  most_in_use = in_use_bytes;
}

#else

// Elsewhere every block is the heap's.
void blocks_set_threshold(std::size_t) {}
void blocks_set_keep(bool) {}
bool blocks_large(std::size_t) { return false; }
void *blocks_allocate(std::size_t bytes, bool) { return checked_malloc(bytes); }
bool blocks_owns(const void *) { return false; }
std::size_t blocks_length(const void *) { return 0; }
void *blocks_reallocate(void *block, std::size_t bytes) { return std::realloc(block, bytes); }
void blocks_free(void *block) { std::free(block); }
std::size_t blocks_in_use() { return 0; }
std::size_t blocks_kept() { return 0; }
void blocks_give_back() {}

#endif

}  // namespace tallisk
