// The progress line on standard error: the phase, the share of the run
// done and an estimate of the time left, at most once a second, from what
// the run records (sys/progress.hpp).  On a terminal it is rewritten in
// place and cleared at the end; elsewhere each change is a line of its own.
// Standard output never sees it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "sys/progress.hpp"

namespace tallisk {

// The line's text for a moment of the run: "tallisk: the series, 42% done,
// about 12 s left", or without the estimate where there is none yet.
// `now` is in the steady clock's nanoseconds, as progress.began; `hex`
// says that the conversion is the short one of hexadecimal digits.
std::string progress_text(const run_progress &progress, std::int64_t now, bool hex);

class progress_line {
 public:
  // Starts the line's thread, writing to `out`; `in_place` rewrites one
  // line (a terminal).
  progress_line(const run_progress &progress, std::FILE *out, bool in_place, bool hex);
  ~progress_line();  // stop()
  progress_line(const progress_line &) = delete;
  progress_line &operator=(const progress_line &) = delete;

  // Stops the thread and clears the line: before anything else is written
  // to standard error.  Safe to call more than once.
  void stop();

 private:
  void run();

  const run_progress &progress_;
  std::FILE *out_;
  bool in_place_, hex_;
  bool stopping_ = false, shown_ = false;
  std::string last_;
  std::array<bool, static_cast<std::size_t>(run_phase::count)> reported_{};
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace tallisk
