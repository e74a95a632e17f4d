// Loaded before the C library (LD_PRELOAD) into the program under test:
// refuses one allocation, the n-th call of malloc, calloc, realloc or the
// aligned forms since the process started, n from
// TALLISK_REFUSE_ALLOCATION, as a heap that has run out would.  With
// TALLISK_COUNT_ALLOCATIONS=FILE it refuses none and writes the number of
// calls to FILE at exit.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<long> calls;
long refused = -1;  // read once, at the first call

bool refuse() {
  long n = ++calls;
  if (refused < 0) {
    const char *text = std::getenv("TALLISK_REFUSE_ALLOCATION");
    refused = text ? std::atol(text) : 0;
  }
  if (n != refused) return false;
  errno = ENOMEM;
  return true;
}

__attribute__((destructor)) void report() {
  const char *file = std::getenv("TALLISK_COUNT_ALLOCATIONS");
  if (!file) return;
  long n = calls.load();
  if (std::FILE *out = std::fopen(file, "w")) {
    std::fprintf(out, "%ld\n", n);
    std::fclose(out);
  }
}

}  // namespace

extern "C" {

void *malloc(std::size_t n) { return refuse() ? nullptr : __libc_malloc(n); }
void *calloc(std::size_t n, std::size_t size) { return refuse() ? nullptr : __libc_calloc(n, size); }
void *realloc(void *p, std::size_t n) { return refuse() ? nullptr : __libc_realloc(p, n); }
void *memalign(std::size_t align, std::size_t n) { return refuse() ? nullptr : __libc_memalign(align, n); }
void *aligned_alloc(std::size_t align, std::size_t n) { return refuse() ? nullptr : __libc_memalign(align, n); }
int posix_memalign(void **p, std::size_t align, std::size_t n) {
  if (refuse()) return ENOMEM;
  *p = __libc_memalign(align, n);
  return *p ? 0 : ENOMEM;
}

}  // extern "C"
