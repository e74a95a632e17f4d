// A thread of the run's work.  Each one ends by giving back the room the
// product engine keeps for it (FLINT's transforms), however its work ends,
// and carries what its work threw to the thread that joins it.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/failure.hpp"
#include "mul/product.hpp"

namespace tallisk {

// Started when made.  join() waits for it and rethrows what it threw; going
// out of scope joins it too (what it threw is then dropped: the error
// already on its way wins).  A thread that cannot start throws run_error
// from the constructor.
class task_thread {
 public:
  template <typename F>
  explicit task_thread(F work) {
    try {
      thread_ = std::thread([this, work = std::move(work)]() mutable {
        engine_room_guard room;
        try {
          work();
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error &e) {
      throw checked_thread_error(e);
    }
  }
  task_thread(const task_thread &) = delete;
  task_thread &operator=(const task_thread &) = delete;
  ~task_thread() {
    if (thread_.joinable()) thread_.join();
  }

  void join() {
    thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace tallisk
