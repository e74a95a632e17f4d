#include "checked.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tallisk {

void checked_out_of_memory() {
  std::fputs("tallisk: out of memory\n", stderr);
  std::exit(1);
}

void checked_write_error() {
  std::fprintf(stderr, "tallisk: write error: %s\n", std::strerror(errno ? errno : EIO));
  std::exit(1);
}

void *checked_malloc(std::size_t bytes) {
  void *p = std::malloc(bytes ? bytes : 1);
  if (!p) checked_out_of_memory();
  return p;
}

void checked_flush() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) checked_write_error();
}

}  // namespace tallisk
