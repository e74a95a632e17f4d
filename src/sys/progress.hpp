// How far a run has come, for the progress line on standard error
// (app/progress_line.hpp): the phase it is in, when each phase began, and
// the series' finished terms.  The run's stages and the series' meter write
// it from any thread; the line's own thread reads it once a second.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tallisk {

enum class run_phase : int {
  starting,
  sieve,
  series,
  division,
  square_root,
  last_product,
  conversion,
  wider,  // a wider run, to decide the last digit
  writing,
  checks,
  count
};

struct run_progress {
  using clock = std::chrono::steady_clock;

  std::atomic<int> phase{static_cast<int>(run_phase::starting)};
  // When each phase began, in nanoseconds of the steady clock; 0 before.
  std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(run_phase::count)> began{};
  std::atomic<std::uint64_t> terms{0}, terms_done{0};

  void enter(run_phase p) {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    began[static_cast<std::size_t>(p)].store(now, std::memory_order_relaxed);
    phase.store(static_cast<int>(p), std::memory_order_release);
  }
};

// "the series", "writing the number", ...: the progress line's words, and
// the products' check's for the phases that have products.
constexpr const char *run_phase_name(run_phase p) {
  switch (p) {
    case run_phase::starting: return "starting";
    case run_phase::sieve: return "the sieve";
    case run_phase::series: return "the series";
    case run_phase::division: return "the division";
    case run_phase::square_root: return "the square root";
    case run_phase::last_product: return "the last product";
    case run_phase::conversion: return "the conversion";
    case run_phase::wider: return "a wider run for the last digit";
    case run_phase::writing: return "writing the number";
    case run_phase::checks: return "the checks";
    case run_phase::count: break;
  }
  return "";
}

// The same, for a run that may have no progress to keep.
inline void progress_enter(run_progress *progress, run_phase phase) {
  if (progress) progress->enter(phase);
}

}  // namespace tallisk
