#include "sys/failure.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace tallisk {

namespace {

std::atomic<void (*)()> last_rites{nullptr};

}  // namespace

void checked_set_last_rites(void (*rites)()) { last_rites.store(rites); }

void checked_last_rites() {
  if (void (*rites)() = last_rites.load()) rites();
}

void checked_fatal_exit(const char *message, int status) {
  // Other threads may be ending at the same moment, or still at work: one
  // message, and an end that runs nothing of theirs (no exit handlers, no
  // destructors of what they use).
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  checked_last_rites();
  if (write(STDERR_FILENO, message, std::strlen(message)) < 0) {
    // nothing more can be said
  }
  _exit(status);
}

void checked_out_of_memory() { checked_fatal_exit("tallisk: out of memory\n", 1); }

void checked_write_error() {
  throw run_error(std::string("tallisk: write error: ") + std::strerror(errno ? errno : EIO));
}

void *checked_malloc(std::size_t bytes) {
  void *p = std::malloc(bytes ? bytes : 1);
  if (!p) checked_out_of_memory();
  return p;
}

run_error checked_thread_error(const std::system_error &e) {
  return run_error(std::string("tallisk: cannot start a thread: ") + e.code().message());
}

void checked_flush() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) checked_write_error();
}

}  // namespace tallisk
