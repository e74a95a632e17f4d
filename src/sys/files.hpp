// Files the run opens itself: a descriptor that closes itself, reading and
// writing whole blocks, and a file made in a folder without a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <sys/types.h>

namespace tallisk {

// A descriptor that closes itself unless released.
class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() { reset(); }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held, and holds fd; -1 for none.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads all n bytes from fd, again after a signal or a short read; false at
// an error or an early end.
bool files_read_all(int fd, void *data, std::size_t n);

// Writes all n bytes to fd, again after a signal or a short write; false
// with errno set when it cannot (0 bytes written counts as EIO).
bool files_write_all(int fd, const void *data, std::size_t n);

// The bytes the program has read and written by its own calls (the two
// above, and those that count theirs here: the number's writing and
// read-back, the results file), against the kernel's counts, which take in
// the pages of the mapped scratch files too.
void files_count(std::uint64_t read, std::uint64_t written);
void files_own_bytes(std::uint64_t &read, std::uint64_t &written);

// A file opened with `access` (O_RDWR, O_WRONLY) in the folder open as
// `folder` that has no name (O_TMPFILE), or -1 with errno; files_nameless_refused
// says whether errno means the file system cannot make one, so that the
// caller makes a named one instead.
int files_open_nameless(int folder, int access, mode_t mode);
bool files_nameless_refused(int error);

}  // namespace tallisk
