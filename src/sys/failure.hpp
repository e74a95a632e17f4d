// How the run fails.  An allocation that the heap cannot serve, the
// program's own, C++'s, GMP's or FLINT's (sys/alloc.hpp), ends the process
// at once with "tallisk: out of memory" and exit status 1, once, whichever
// thread ran out first (GMP's and FLINT's callbacks cannot throw through
// their C frames).  Everything else that stops a run (a standard
// output that cannot be written, a thread that cannot start, a last digit
// that cannot be decided) throws run_error, which the driver prints and
// exits 1 on; a task_thread (threads.hpp) carries it from the thread it
// happened on to the one that joins it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tallisk {

// The run cannot go on; what() is the line for stderr ("tallisk: ...").
struct run_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ends the process at once with `message` (a whole line) on stderr and
// `status`, without exit handlers or destructors: the first thread to get
// here ends it; any other waits for the end.  The last rites run first.
[[noreturn]] void checked_fatal_exit(const char *message, int status);

// Prints "tallisk: out of memory" and ends the process with status 1, as
// checked_fatal_exit.
[[noreturn]] void checked_out_of_memory();

// The one function that an end without destructors (checked_fatal_exit, a
// signal handler) runs first, to remove what the run must not leave behind
// (the results file's named temporary).  It must be async-signal-safe and
// allocate nothing; null for none.
void checked_set_last_rites(void (*rites)());
void checked_last_rites();

// Throws run_error("tallisk: write error: <reason>") for errno.
[[noreturn]] void checked_write_error();

// malloc that never returns null.
void *checked_malloc(std::size_t bytes);

// An uninitialised heap array of n elements of T, released with std::free.
template <typename T>
T *checked_array(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) checked_out_of_memory();
  return static_cast<T *>(checked_malloc(n * sizeof(T)));
}

// Flushes stdout; a failed or earlier failed write throws run_error.
void checked_flush();

// The run_error for a thread that cannot start.
run_error checked_thread_error(const std::system_error &e);

}  // namespace tallisk
