// The engine's threads: FLINT's pool started (after probes that find a
// limit before it would), each thread's share of its workers, and the
// rooms given back when a thread's or the run's work ends.
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

#include "mul/internal.hpp"

#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#include <flint/thread_pool.h>
#endif

namespace tallisk {

using namespace mul_internal;

#if TALLISK_HAVE_FLINT
namespace {

// While alive, threads start with `bytes` of stack unless told otherwise.
class default_stack {
 public:
  explicit default_stack(std::size_t bytes) {
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&saved_) != 0) return;
    pthread_attr_init(&attr);
    set_ = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    if (!set_) pthread_attr_destroy(&saved_);
#else
    (void)bytes;
#endif
  }
  default_stack(const default_stack &) = delete;
  default_stack &operator=(const default_stack &) = delete;
  ~default_stack() {
#if defined(__GLIBC__)
    if (!set_) return;
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
#endif
  }

 private:
#if defined(__GLIBC__)
  pthread_attr_t saved_;
  bool set_ = false;
#endif
};

// The engine's threads only multiply transforms, on little stack.  Small
// stacks keep a full pool's (and its probes') within what the C library
// keeps for reuse, 40 MB: the pool's threads then start on the probes'
// stacks, without an allocation that could fail unseen.
constexpr std::size_t engine_stack_bytes = std::size_t{2} << 20;

}  // namespace
#endif

bool prod_set_threads(int n) {
#if TALLISK_HAVE_FLINT
  // FLINT's own pool waits forever for a thread that fails to start (the
  // pool of the FLINT that scripts/flint.sh builds leaves it out instead):
  // as many are started here first, all at once, so that a limit (of
  // processes, of address space) ends the run with an error rather than
  // after the pool's start.
  default_stack small(engine_stack_bytes);
  {
    std::vector<std::thread> probes;
    try {
      for (int i = 1; i < n; i++) probes.emplace_back([] {});
    } catch (const std::system_error &e) {
      for (std::thread &probe : probes) probe.join();
      throw checked_thread_error(e);
    }
    for (std::thread &probe : probes) probe.join();
  }
  flint_set_num_threads(n);
  // A process slot taken by another process since the probes: the pool has
  // the workers that started.
  auto started = static_cast<int>(std::min<slong>(thread_pool_get_size(global_thread_pool), n - 1));
  if (started < n - 1) {
    std::fprintf(stderr, "tallisk: warning: only %d of the products' %d worker threads could start; they go on with %d\n",
                 started, n - 1, started);
    _flint_set_num_workers(started);
  }
  return started > 0;
#else
  (void)n;
  return false;
#endif
}

#if TALLISK_HAVE_FLINT
// FLINT counts a thread's share as the workers it may wake besides itself;
// a thread it did not start has none.
prod_threads_scope::prod_threads_scope(int n) : was_(flint_get_num_threads()) { _flint_set_num_workers(std::max(n, 1) - 1); }
prod_threads_scope::~prod_threads_scope() { _flint_set_num_workers(was_ - 1); }
#else
prod_threads_scope::prod_threads_scope(int n) : was_(n) {}
prod_threads_scope::~prod_threads_scope() = default;
#endif

void prod_thread_done() {
  prod_combine_done();
#if TALLISK_HAVE_FLINT
  flint_cleanup();
  thread_kept_bytes() = 0;
#endif
}

void prod_engine_done() {
#if TALLISK_HAVE_FLINT
  flint_cleanup_master();  // and FLINT's thread pool, which even one thread has
  thread_kept_bytes() = 0;
#endif
}

const char *prod_engine() {
#if TALLISK_HAVE_FLINT
  return "FLINT " TALLISK_FLINT_VERSION " (fft_small)";
#else
  return "GMP";
#endif
}

}  // namespace tallisk
