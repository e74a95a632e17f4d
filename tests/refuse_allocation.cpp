// Loaded before the C library (LD_PRELOAD) into the program under test:
// refuses one allocation, the n-th call of malloc, calloc, realloc or the
// aligned forms since the process started, n from
// TALLISK_REFUSE_ALLOCATION, as a heap that has run out would.  With
// TALLISK_COUNT_ALLOCATIONS=FILE it refuses none and writes the number of
// calls to FILE at exit.
//
// Likewise for threads: TALLISK_REFUSE_THREAD=n makes the n-th
// pthread_create fail with EAGAIN, as a process limit reached would, and
// TALLISK_COUNT_THREADS=FILE writes the number of calls at exit.
#include <dlfcn.h>
#include <pthread.h>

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

std::atomic<long> thread_calls;

void write_count(const char *variable, long n) {
  const char *file = std::getenv(variable);
  if (!file) return;
  if (std::FILE *out = std::fopen(file, "w")) {
    std::fprintf(out, "%ld\n", n);
    std::fclose(out);
  }
}

__attribute__((destructor)) void report() {
  write_count("TALLISK_COUNT_ALLOCATIONS", calls.load());
  write_count("TALLISK_COUNT_THREADS", thread_calls.load());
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

using create_function = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  static const create_function next = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long refused_thread = [] {
    const char *text = std::getenv("TALLISK_REFUSE_THREAD");
    return text ? std::atol(text) : 0L;
  }();
  if (++thread_calls == refused_thread) return EAGAIN;
  return next(thread, attr, start, arg);
}

}  // extern "C"
