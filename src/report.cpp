/*
 * Builds a run's JSON report as a string and writes it to a path, or to standard error when the
 * path is "-". A caller can test the path first with a check that creates nothing, then build the
 * text from the finished run and write it. That check and the writer both split existing paths
 * into regular files, which are replaced through a temporary file in the same folder, and others
 * such as devices, which are written in place. Failures come back as false with the system's
 * message in the reason string.
 */
#include "report.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmp.h>
#include <nlohmann/json.hpp>
#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#endif

#include "options.hpp"
#include "product.hpp"

#ifndef TALLISK_VERSION
#define TALLISK_VERSION "unknown"
#endif
#ifndef TALLISK_BUILD_FLAGS
#define TALLISK_BUILD_FLAGS ""
#endif

namespace tallisk {

namespace {

using json = nlohmann::ordered_json;

// A text field that may be unknown.
json text_or_null(const std::string &s) { return s.empty() ? json(nullptr) : json(s); }

// Seconds to the microsecond, so that the file reads well.
json seconds(double s) { return std::round(s * 1e6) / 1e6; }

// Folder part of a path: "out.json" gives ".", "/out.json" gives "/", and "a/b/out.json" gives
// "a/b".
std::string folder_of(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string report_last_digits(std::string_view number, std::uint64_t digits) {
  // "0.<significant digits>e1": digits + 1 significant digits in all.
  std::size_t e = number.find('e');
  std::string all(number.substr(2, e == std::string_view::npos ? std::string_view::npos : e - 2));
  // GMP leaves trailing zeros out of its digit string, so they are put back before the tail is
  // cut: "0.25e1" with digits = 3 gives "25", padded to "2500".
  if (all.size() < digits + 1) all.append(digits + 1 - all.size(), '0');
  return all.size() <= 20 ? all : all.substr(all.size() - 20);
}

std::string report_json(const run_report &r) {
#if TALLISK_HAVE_FLINT
  json engine = {{"name", "FLINT"}, {"flint", TALLISK_FLINT_VERSION}, {"fft_small", true}};
#else
  json engine = {{"name", "GMP"}, {"flint", nullptr}, {"fft_small", false}};
#endif
  json build = {{"compiler", opt_compiler()},
                {"flags", TALLISK_BUILD_FLAGS},
                {"gmp", gmp_version},
                {"engine", engine},
                {"threads", opt_max_threads}};
  // Unknown values become null rather than a misleading zero or false: an empty string, a speed of
  // 0, a negative virtual_machine.
  json host = {
      {"processor", {{"name", text_or_null(r.host.name)},
                     {"speed_mhz", r.host.speed ? json(r.host.speed) : json(nullptr)},
                     {"count", r.host.count}}},
      {"kernel", text_or_null(r.host.kernel)},
      {"online_cpus", r.host.online},
      {"governor", text_or_null(r.host.governor)},
      {"virtual_machine", r.host.virtual_machine < 0 ? json(nullptr) : json(r.host.virtual_machine == 1)},
  };
  json phases = {{"sieve", seconds(r.phases.sieve)},
                 {"series", seconds(r.phases.series)},
                 {"division", seconds(r.phases.division)},
                 {"square_root", seconds(r.phases.square_root)},
                 {"final_product", seconds(r.phases.product)},
                 {"conversion", seconds(r.phases.conversion)},
                 {"writing", seconds(r.writing)}};
  json run = {{"digits", r.digits},
              {"terms", r.terms},
              {"depth", r.depth},
              {"threads", r.threads},
              {"runs", r.runs},
              {"phases", phases},
              {"time_line", seconds(r.time_line)},
              {"wall", seconds(r.wall)},
              {"cpu", seconds(r.cpu)},
              {"peak_rss_bytes", r.peak_rss}};
  // Stays null when no verification was asked for, which a reader can tell from one that failed.
  json verification = nullptr;
  if (r.verify) {
    json checks = json::array();
    for (const check_result &c : r.checks)
      checks.push_back({{"check", c.what}, {"result", c.skipped ? "skipped" : c.passed ? "passed" : "failed"}});
    verification = {{"passed", r.outcome.passed}, {"line", r.outcome.line}, {"checks", checks}};
  }
  // The hash is taken over r.number as it stands, without the zeros that last_digits puts back.
  json result = {{"sha256", sha256_hex(r.number)},
                 {"last_digits", report_last_digits(r.number, r.digits)},
                 {"verification", verification}};
  json doc = {{"schema", report_schema},
              {"tallisk", {{"version", TALLISK_VERSION}, {"build", build}}},
              {"host", host},
              {"run", run},
              {"result", result}};
  return doc.dump(2) + "\n";
}

bool report_can_write(const std::string &path, std::string &reason) {
  if (path == "-") return true;
  struct stat st;
  // A path that stat cannot find is no error yet: the folder check below decides whether it can be
  // created.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      reason = std::strerror(EISDIR);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      if (access(path.c_str(), W_OK) == 0) return true;
      reason = std::strerror(errno);
      return false;
    }
  }
  // A regular file is replaced: its folder must take a new file.
  if (access(folder_of(path).c_str(), W_OK | X_OK) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

bool write_all(int fd, const std::string &text) {
  const char *p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write may take only part of the text, so the loop advances by what was taken and retries
    // after a signal.
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool report_write(const std::string &path, const std::string &text, std::string &reason) {
  if (path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
      reason = std::strerror(errno);
      return false;
    }
    return true;
  }
  struct stat st;
  // Renaming a file over a device such as /dev/null would replace the device itself, so it is
  // opened and written directly.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write_all(fd, text);
    if (!ok) reason = std::strerror(errno);
    if (fd >= 0 && close(fd) != 0 && ok) {
      reason = std::strerror(errno);
      ok = false;
    }
    return ok;
  }
  // The temporary file sits beside the target because rename cannot cross file systems; mkstemp
  // fills in the X's in place.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; give it the permissions a new file gets.
  mode_t mask = umask(0);
  umask(mask);
  // The data reaches the disk before the rename, so a crash should not leave the final name on an
  // incomplete report.
  bool ok = fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, text) && fsync(fd) == 0;
  if (!ok) reason = std::strerror(errno);
  // A close error counts only if nothing failed earlier, which keeps the first reason.
  if (close(fd) != 0 && ok) {
    reason = std::strerror(errno);
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    reason = std::strerror(errno);
    ok = false;
  }
  // On failure only the temporary file goes; an earlier report at the path is left as it was.
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace tallisk
