/*
 * Repeats the system call until the whole block has moved, adding each successful part to two
 * process-wide totals, so a failed transfer still counts what it moved.
 */
#include "sys/files.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tallisk {

void descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {
std::atomic<std::uint64_t> own_read{0}, own_written{0};
}  // namespace

void files_count(std::uint64_t read, std::uint64_t written) {
  // Relaxed is enough: the totals order no other data.
  own_read.fetch_add(read, std::memory_order_relaxed);
  own_written.fetch_add(written, std::memory_order_relaxed);
}

void files_own_bytes(std::uint64_t &read, std::uint64_t &written) {
  read = own_read.load();
  written = own_written.load();
}

bool files_read_all(int fd, void *data, std::size_t n) {
  auto p = static_cast<char *>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // At end of file r is 0 and errno is left as it was, so it explains nothing.
    if (r <= 0) return false;
    files_count(static_cast<std::uint64_t>(r), 0);
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool files_write_all(int fd, const void *data, std::size_t n) {
  auto p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    files_count(0, static_cast<std::uint64_t>(w));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int files_open_nameless(int folder, int access, mode_t mode) {
#if defined(O_TMPFILE)
  return openat(folder, ".", O_TMPFILE | access | O_CLOEXEC, mode);
#else
  (void)folder, (void)access, (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// EOPNOTSUPP also comes from the build without O_TMPFILE above; EISDIR from a kernel that does not
// know the flag and sees a folder opened for writing.
bool files_nameless_refused(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace tallisk
