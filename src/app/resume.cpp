#include "app/resume.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "sys/failure.hpp"

namespace tallisk {

namespace {

// What the handler reads: the store's count and the text around it, made
// before any signal can come.
struct interrupt_words {
  const std::atomic<int> *kept = nullptr;
  char after[4200] = {};  // " kept in DIR; run the same command to go on\n"
};
interrupt_words words;

extern "C" void on_interrupt(int sig) {
  // Only what a handler may call: the count as digits by hand, write, and
  // the rites' unlink.
  int kept = words.kept->load();
  char line[4300] = "tallisk: interrupted: ";
  std::size_t at = std::strlen(line);
  char digits[16];
  int n = 0;
  unsigned v = kept > 0 ? static_cast<unsigned>(kept) : 0;
  do digits[n++] = static_cast<char>('0' + v % 10), v /= 10;
  while (v != 0);
  while (n > 0) line[at++] = digits[--n];
  for (const char *rest : {kept == 1 ? " piece" : " pieces", static_cast<const char *>(words.after)}) {
    std::size_t length = std::strlen(rest);
    std::memcpy(line + at, rest, length);
    at += length;
  }
  if (write(STDERR_FILENO, line, at) < 0) {
    // nothing more can be said
  }
  checked_last_rites();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void resume_on_interrupt(const ckpt_store &store) {
  words.kept = &store.kept();
  std::string dir = store.dir().substr(0, 4000);
  std::snprintf(words.after, sizeof words.after, " kept in %s; run the same command to go on\n", dir.c_str());
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {}, before {};
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    now.sa_handler = on_interrupt;
    sigemptyset(&now.sa_mask);
    sigaction(sig, &now, nullptr);
  }
}

std::string resume_line(const std::string &dir, const std::vector<std::string> &found, std::int64_t terms) {
  if (found.empty()) return "";
  // The stage pieces, latest first, and the series' ranges in one phrase.
  static const struct {
    const char *piece, *words;
  } stages[] = {{"value", "pi's value (only the conversion is left)"},
                {"quotient", "the division"},
                {"root", "the square root"},
                {"series", "the whole series"}};
  std::string what;
  auto add = [&](const std::string &phrase) { what += (what.empty() ? "" : ", ") + phrase; };
  for (const auto &stage : stages)
    for (const std::string &piece : found)
      if (piece == stage.piece) add(stage.words);
  std::uint64_t ranges = 0, covered = 0;
  for (const std::string &piece : found) {
    unsigned long a = 0, b = 0;
    if (std::sscanf(piece.c_str(), "range-%lu-%lu", &a, &b) == 2 && b > a) ranges++, covered += b - a;
  }
  if (ranges > 0)
    add(std::to_string(covered) + " of the series' " + std::to_string(terms) + " terms in " +
        std::to_string(ranges) + (ranges == 1 ? " range" : " ranges"));
  return "tallisk: resuming from " + dir + ": " + what;
}

}  // namespace tallisk
