#include "app/progress_line.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tallisk {

namespace {

// Each phase's time against the series', measured at 1M and 10M digits on
// one core (bench/results/tuning.md); the estimate needs no more.
constexpr double phase_weight[] = {
    0,      // starting
    0.024,  // the sieve
    1,      // the series
    0.08,   // the division
    0.035,  // the square root
    0.035,  // the last product
    0.145,  // the conversion (hexadecimal: a copy, 0.005)
};
constexpr int weighed_phases = static_cast<int>(std::size(phase_weight));

// Seconds as "12 s", "3 min 5 s" or "1 h 59 min": rounded up (a time left)
// or down (a time taken).
std::string duration_text(double seconds, bool up = true) {
  auto s = static_cast<long long>(up ? std::ceil(seconds) : std::floor(seconds));
  char text[48];
  if (s < 60)
    std::snprintf(text, sizeof text, "%lld s", s);
  else if (s < 3600)
    std::snprintf(text, sizeof text, "%lld min %lld s", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld h %lld min", s / 3600, s / 60 % 60);
  return text;
}

}  // namespace

std::string progress_text(const run_progress &progress, std::int64_t now, bool hex) {
  auto phase = static_cast<run_phase>(progress.phase.load(std::memory_order_acquire));
  auto began = [&](run_phase p) { return progress.began[static_cast<std::size_t>(p)].load(std::memory_order_relaxed); };
  auto seconds = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) * 1e-9; };
  std::string text = std::string("tallisk: ") + run_phase_name(phase);
  int index = static_cast<int>(phase);
  if (index >= weighed_phases || phase == run_phase::starting) {
    // After the computation (or before it): how long the phase has taken.
    if (std::int64_t from = began(phase); from != 0 && phase != run_phase::starting)
      text += ", " + duration_text(seconds(from, now), false);
    return text;
  }
  // The series' time, or while it runs its estimate from the finished terms
  // (the leaves finish in order, and the combines keep pace with them).
  double series = 0;
  if (phase == run_phase::series || phase == run_phase::sieve) {
    std::uint64_t terms = progress.terms.load(), done = progress.terms_done.load();
    std::int64_t from = began(run_phase::series);
    double fraction = terms ? static_cast<double>(done) / static_cast<double>(terms) : 0;
    if (phase == run_phase::series && from != 0 && fraction >= 0.02) series = seconds(from, now) / fraction;
  } else if (began(run_phase::series) != 0 && began(run_phase::division) != 0) {
    series = seconds(began(run_phase::series), began(run_phase::division));
  }
  if (series <= 0) return text;
  double total = 0, done = 0;
  for (int p = 1; p < weighed_phases; p++) {
    double w = phase_weight[p];
    if (hex && static_cast<run_phase>(p) == run_phase::conversion) w = 0.005;
    double expected = w * series;
    total += expected;
    if (p < index) {
      done += expected;
    } else if (p == index) {
      std::int64_t from = began(static_cast<run_phase>(p));
      double spent = from ? seconds(from, now) : 0;
      done += std::min(spent, 0.99 * expected);
    }
  }
  double left = std::max(total - done, 0.0);
  char share[32];
  std::snprintf(share, sizeof share, ", %d%% done", static_cast<int>(100 * done / total));
  return text + share + ", about " + duration_text(left) + " left";
}

progress_line::progress_line(const run_progress &progress, std::FILE *out, bool in_place, bool hex)
    : progress_(progress), out_(out), in_place_(in_place), hex_(hex) {
  // Without a thread there is no line; the run goes on.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error &) {
  }
}

progress_line::~progress_line() { stop(); }

void progress_line::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (in_place_ && shown_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
}

void progress_line::run() {
  std::unique_lock<std::mutex> hold(lock_);
  // On a terminal the line is rewritten once a second.  Elsewhere every
  // phase gets a line as it begins (looked for ten times a second, and at
  // the end: the short ones too), and its share one a second at most.
  const auto tick = in_place_ ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100);
  auto last_line = run_progress::clock::now();
  for (bool ending = false; !ending;) {
    ending = wake_.wait_for(hold, tick, [&] { return stopping_; });
    auto clock_now = run_progress::clock::now();
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_now.time_since_epoch()).count();
    std::string text = progress_text(progress_, now, hex_);
    if (in_place_) {
      if (ending) break;
      std::fprintf(out_, "\r%s\033[K", text.c_str());
    } else {
      int current = progress_.phase.load(std::memory_order_acquire);
      bool entered = false;
      for (int p = 1; p < static_cast<int>(run_phase::count); p++) {
        auto index = static_cast<std::size_t>(p);
        if (reported_[index] || progress_.began[index].load(std::memory_order_relaxed) == 0) continue;
        reported_[index] = true;
        if (p == current)
          entered = true;
        else
          std::fprintf(out_, "tallisk: %s\n", run_phase_name(static_cast<run_phase>(p)));
      }
      // A line for each change of the phase or the share, not of the
      // estimate alone.
      std::size_t share = text.find("% done");
      std::string key = text.substr(0, share != std::string::npos ? share : text.find(", "));
      bool due = clock_now - last_line >= std::chrono::seconds(1);
      if (key != last_ && (entered || due) && current != static_cast<int>(run_phase::starting)) {
        last_ = key;
        last_line = clock_now;
        std::fprintf(out_, "%s\n", text.c_str());
      }
    }
    std::fflush(out_);
    shown_ = true;
  }
}

}  // namespace tallisk
