#include "sys/spill.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#if defined(__linux__)
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include "sys/blocks.hpp"
#include "sys/failure.hpp"
#include "sys/files.hpp"

#if defined(__linux__)

namespace tallisk {

namespace {

// Before every block: its size, and the file it lives in (heap_fd: the
// heap; memory_fd: a mapping of memory of its own).
// A block in a file starts mapped_offset bytes into its mapping, which
// keeps it aligned as the heap's, and its header just before it.
struct header {
  std::size_t bytes;
  int fd;
  std::uint32_t mark;  // spill_mark: a block made in the mode
};
// A block from before the mode has glibc's chunk size before it, whose high
// half is 0 for any block below 4 GB, or is a large block (blocks.hpp),
// whose mapping holds zeros there: it never reads as the mark.
constexpr std::uint32_t spill_mark = 0x5a11b10c;
static_assert(sizeof(header) == 16);
constexpr std::size_t heap_offset = sizeof(header);
constexpr std::size_t mapped_offset = 64;
constexpr int heap_fd = -1, memory_fd = -2, short_fd = -3;

bool active = false;
int folder_fd = -1;
std::string folder_name;
std::atomic<std::uint64_t> in_files{0}, peak_in_files{0};
// A room in memory for large blocks, and what they hold of it: the
// numbers' (memory_fd), and that of the blocks that live as long as a
// product (short_fd).
struct memory_room {
  std::uint64_t bytes = 0;
  std::atomic<std::uint64_t> held{0};
};
memory_room numbers_room, short_room;
memory_room &room_of(int fd) { return fd == short_fd ? short_room : numbers_room; }
thread_local bool short_lived = false;

header *header_of(void *block) { return static_cast<header *>(block) - 1; }

[[noreturn]] void folder_full() {
  // Each block in a file holds its file open.
  bool too_many = errno == EMFILE || errno == ENFILE;
  checked_fatal_exit(too_many ? "tallisk: too many open files for the numbers on disk (ulimit -n)\n"
                              : "tallisk: the scratch folder is full, or cannot take the run's numbers\n",
                     1);
}

// A file without a name in the folder, or with one removed at once.
int nameless_file_in(int folder) {
  int fd = files_open_nameless(folder, O_RDWR, 0600);
  if (fd >= 0 || !files_nameless_refused(errno)) return fd;
  static std::atomic<std::uint64_t> serial{0};
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = ".tallisk-scratch-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlinkat(folder, name.c_str(), 0);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int nameless_file() { return nameless_file_in(folder_fd); }

// The folder opened, with a nameless file made in it and closed, or
// run_error.
int open_scratch_folder(const std::string &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw run_error("tallisk: cannot use the scratch folder " + folder + ": " + std::strerror(errno));
  int probe = nameless_file_in(fd);
  if (probe < 0) {
    std::string reason = std::strerror(errno);
    close(fd);
    throw run_error("tallisk: cannot use the scratch folder " + folder + ": " + reason);
  }
  close(probe);
  return fd;
}

// Room for `bytes` in the file: allocated on disk now, so that a full disk
// is found here and not as a fault when a page is first written.
bool reserve(int fd, std::size_t from, std::size_t to) {
  if (to <= from) return ftruncate(fd, static_cast<off_t>(to)) == 0;
  int e = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  if (e == EOPNOTSUPP || e == EINVAL) return ftruncate(fd, static_cast<off_t>(to)) == 0;
  return e == 0;
}

void count(std::int64_t delta) {
  std::uint64_t now = in_files.fetch_add(static_cast<std::uint64_t>(delta)) + static_cast<std::uint64_t>(delta);
  std::uint64_t peak = peak_in_files.load();
  while (now > peak && !peak_in_files.compare_exchange_weak(peak, now)) {
  }
}

void *mapped_block(std::size_t bytes) {
  int fd = nameless_file();
  if (fd < 0 || !reserve(fd, 0, mapped_offset + bytes)) folder_full();
  void *base = mmap(nullptr, mapped_offset + bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) checked_out_of_memory();
  void *block = static_cast<char *>(base) + mapped_offset;
  *header_of(block) = {bytes, fd, spill_mark};
  count(static_cast<std::int64_t>(bytes));
  return block;
}

// Room in memory for `bytes` more, taken if it is there: of the short-lived
// blocks' room (fd short_fd) or the others' (memory_fd).
bool take_memory(std::uint64_t bytes, int fd = memory_fd) {
  memory_room &room = room_of(fd);
  std::uint64_t now = room.held.load();
  do {
    if (now + bytes > room.bytes) return false;
  } while (!room.held.compare_exchange_weak(now, now + bytes));
  return true;
}

void give_memory(std::uint64_t bytes, int fd) { room_of(fd).held -= bytes; }

void *memory_block(std::size_t bytes, int fd = memory_fd) {
  void *base = mmap(nullptr, mapped_offset + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) checked_out_of_memory();
  void *block = static_cast<char *>(base) + mapped_offset;
  *header_of(block) = {bytes, fd, spill_mark};
  return block;
}

void *heap_block(std::size_t bytes, bool zeros) {
  void *p = zeros ? std::calloc(1, heap_offset + bytes) : std::malloc(heap_offset + bytes);
  if (!p) checked_out_of_memory();
  void *block = static_cast<char *>(p) + heap_offset;
  *header_of(block) = {bytes, heap_fd, spill_mark};
  return block;
}

}  // namespace

spill_short_scope::spill_short_scope() : was_(short_lived) { short_lived = true; }
spill_short_scope::~spill_short_scope() { short_lived = was_; }

void spill_start(const std::string &folder, std::uint64_t room, std::uint64_t short_bytes) {
  folder_fd = open_scratch_folder(folder);
  // Every block in a file holds one open: as many as the hard limit allows.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // A folder in memory (tmpfs) takes the files' pages out of memory too,
  // and can give them back only to swap.
  struct statfs fs;
  constexpr long tmpfs_magic = 0x01021994;
  if (fstatfs(folder_fd, &fs) == 0 && static_cast<long>(fs.f_type) == tmpfs_magic)
    std::fprintf(stderr, "tallisk: warning: the scratch folder %s is in memory (tmpfs), so its files take memory; "
                 "--scratch names a folder on disk\n", folder.c_str());
  folder_name = folder;
  numbers_room.bytes = room;
  short_room.bytes = short_bytes;
  active = true;
}

void spill_check(const std::string &folder) { close(open_scratch_folder(folder)); }

bool spill_active() { return active; }

const std::string &spill_folder() { return folder_name; }

bool spill_disk_bytes(std::uint64_t &read, std::uint64_t &written) {
  std::FILE *f = std::fopen("/proc/self/io", "r");
  if (!f) return false;
  char line[128];
  int found = 0;
  unsigned long long value;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "read_bytes: %llu", &value) == 1) read = value, found |= 1;
    if (std::sscanf(line, "write_bytes: %llu", &value) == 1) written = value, found |= 2;
  }
  std::fclose(f);
  return found == 3;
}

void *spill_allocate(std::size_t bytes, bool zeros, bool memory_first) {
  // A file's pages start out zero, and so do a fresh mapping's.
  if (bytes < spill_threshold) return heap_block(bytes, zeros);
  if (short_lived && take_memory(bytes, short_fd)) return memory_block(bytes, short_fd);
  if (memory_first && take_memory(bytes)) return memory_block(bytes);
  return mapped_block(bytes);
}

void *spill_reallocate(void *block, std::size_t bytes) {
  if (block == nullptr) return spill_allocate(bytes);
  if (header_of(block)->mark != spill_mark) {
    // From before the mode: moved into it.
    bool large = blocks_owns(block);
    void *moved = spill_allocate(bytes);
    std::memcpy(moved, block, std::min(bytes, large ? blocks_length(block) : malloc_usable_size(block)));
    large ? blocks_free(block) : std::free(block);
    return moved;
  }
  header h = *header_of(block);
  if (h.fd == memory_fd || h.fd == short_fd) {
    // In memory while its room allows, else moved to a file.
    if (bytes < h.bytes || take_memory(bytes - h.bytes, h.fd)) {
      void *base = mremap(static_cast<char *>(block) - mapped_offset, mapped_offset + h.bytes, mapped_offset + bytes,
                          MREMAP_MAYMOVE);
      if (base == MAP_FAILED) checked_out_of_memory();
      if (bytes < h.bytes) give_memory(h.bytes - bytes, h.fd);
      void *moved = static_cast<char *>(base) + mapped_offset;
      header_of(moved)->bytes = bytes;
      return moved;
    }
    void *moved = mapped_block(bytes);
    std::memcpy(moved, block, h.bytes);
    spill_free(block);
    return moved;
  }
  if (h.fd == heap_fd && bytes < spill_threshold) {
    void *p = std::realloc(static_cast<char *>(block) - heap_offset, heap_offset + bytes);
    if (!p) checked_out_of_memory();
    void *moved = static_cast<char *>(p) + heap_offset;
    header_of(moved)->bytes = bytes;
    return moved;
  }
  if (h.fd == heap_fd) {
    void *moved = spill_allocate(bytes);
    std::memcpy(moved, block, std::min(h.bytes, bytes));
    spill_free(block);
    return moved;
  }
  // In its file, which grows or shrinks with it.
  if (!reserve(h.fd, mapped_offset + h.bytes, mapped_offset + bytes)) folder_full();
  void *base = mremap(static_cast<char *>(block) - mapped_offset, mapped_offset + h.bytes, mapped_offset + bytes,
                      MREMAP_MAYMOVE);
  if (base == MAP_FAILED) checked_out_of_memory();
  void *moved = static_cast<char *>(base) + mapped_offset;
  header_of(moved)->bytes = bytes;
  count(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(h.bytes));
  return moved;
}

void spill_free(void *block) {
  if (block == nullptr) return;
  if (header_of(block)->mark != spill_mark) return blocks_owns(block) ? blocks_free(block) : std::free(block);
  header h = *header_of(block);
  if (h.fd == heap_fd) {
    std::free(static_cast<char *>(block) - heap_offset);
    return;
  }
  munmap(static_cast<char *>(block) - mapped_offset, mapped_offset + h.bytes);
  if (h.fd == memory_fd || h.fd == short_fd) {
    give_memory(h.bytes, h.fd);
    return;
  }
  close(h.fd);
  count(-static_cast<std::int64_t>(h.bytes));
}

std::uint64_t spill_bytes() { return in_files.load(); }
std::uint64_t spill_peak_bytes() { return peak_in_files.load(); }

}  // namespace tallisk

#else

namespace tallisk {

// Elsewhere the mode is not built: a run past its memory runs in memory.
void spill_start(const std::string &, std::uint64_t, std::uint64_t) {}
spill_short_scope::spill_short_scope() : was_(false) {}
spill_short_scope::~spill_short_scope() {}
bool spill_active() { return false; }
void spill_check(const std::string &) {}
const std::string &spill_folder() {
  static const std::string none;
  return none;
}
bool spill_disk_bytes(std::uint64_t &, std::uint64_t &) { return false; }
void *spill_allocate(std::size_t bytes, bool, bool) { return checked_malloc(bytes); }
void *spill_reallocate(void *block, std::size_t bytes) {
  void *p = std::realloc(block, bytes ? bytes : 1);
  if (!p) checked_out_of_memory();
  return p;
}
void spill_free(void *block) { std::free(block); }
std::uint64_t spill_bytes() { return 0; }
std::uint64_t spill_peak_bytes() { return 0; }

}  // namespace tallisk

#endif
