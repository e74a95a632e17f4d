/*
 * Turns a filled run_report into the text of one JSON document. report_json builds it from the
 * inside out: small objects for the build, the host, the phases, the checkpoint and the scratch
 * files come first, and the outer document joins them at the end. It calls report_utc for the two
 * times and report_last_digits for the tail of the number. The report is only read, so its fields
 * must be final before the call. Keys keep the order in which they are inserted, because the JSON
 * type is the ordered one.
 */
#include "app/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <gmp.h>
#include <nlohmann/json.hpp>
#if TALLISK_HAVE_FLINT
#include <flint/flint.h>
#endif

#include "app/options.hpp"
#include "decimal/decimal.hpp"
#include "mul/product.hpp"
#include "sys/hash.hpp"

#ifndef TALLISK_VERSION
// A build that defines no version still compiles, and its results file then says "unknown".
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


}  // namespace

std::string report_utc(std::chrono::system_clock::time_point t) {
  namespace c = std::chrono;
  // Floors instead of truncating, so that second - day stays within 0 to 86399 s even for a time
  // before 1970; a truncating cast would give negative hours there. 16:05:09.9 is written as
  // 16:05:09.
  auto second = c::floor<c::seconds>(t);
  auto day = c::floor<c::days>(second);
  c::year_month_day date{day};
  c::hh_mm_ss time{second - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string report_last_digits(std::string_view number, std::uint64_t digits) {
  // "0.<significant digits>e1" ("@1" in hexadecimal, whose digits hold e's):
  // digits + 1 significant digits in all.  Only the last 20 are copied: the
  // number may be most of the memory.
  out_form form = out_read(number, number.find('@') != std::string_view::npos);
  // substr throws when its start lies past the end, so the min turns a text shorter than two
  // characters into an empty view.
  std::string_view all = form.ok ? form.digits : number.substr(std::min<std::size_t>(2, number.size()));
  std::uint64_t count = digits + 1;  // with the zeros put back
  // Index 0 is the digit before the point, so index i is decimal place i. With digits = 100, count
  // is 101 and from is 81, which gives places 81 to 100. With digits = 5, count is 6 and the
  // result has only 6 characters; the test keeps the unsigned subtraction from wrapping.
  std::uint64_t from = count > 20 ? count - 20 : 0;
  std::string last;
  for (std::uint64_t i = from; i < count; i++) last += i < all.size() ? all[i] : '0';
  return last;
}

std::string report_json(const run_report &r) {
#if TALLISK_HAVE_FLINT
  json engine = {{"name", "FLINT"}, {"flint", TALLISK_FLINT_VERSION}, {"fft_small", true}};
#else
  json engine = {{"name", "GMP"}, {"flint", nullptr}, {"fft_small", false}};
#endif
  // gmp_version is read from the GMP library in use, not from its header. "threads" is the limit
  // the program is built with; the number this run used is in "run".
  json build = {{"compiler", opt_compiler()},
                {"flags", TALLISK_BUILD_FLAGS},
                {"gmp", gmp_version},
                {"engine", engine},
                {"threads", opt_max_threads}};
  // A speed, allowed count or memory of 0 becomes null, so a script cannot take it for a
  // measurement. virtual_machine has three states: negative gives null, 1 gives true and 0 gives
  // false.
  json host = {
      {"processor", {{"name", text_or_null(r.host.name)},
                     {"speed_mhz", r.host.speed ? json(r.host.speed) : json(nullptr)},
                     {"count", r.host.count}}},
      {"kernel", text_or_null(r.host.kernel)},
      {"online_cpus", r.host.online},
      {"governor", text_or_null(r.host.governor)},
      {"virtual_machine", r.host.virtual_machine < 0 ? json(nullptr) : json(r.host.virtual_machine == 1)},
      {"allowed_cpus", r.host.allowed ? json(r.host.allowed) : json(nullptr)},
      {"memory_bytes", r.host.memory ? json(r.host.memory) : json(nullptr)},
      {"cpu_model", text_or_null(r.host.model)},
      {"cpu_flags", r.host.flags},
  };
  // "checks" is null without --verify, which keeps a run that made no checks apart from one whose
  // checks took almost no time.
  json phases = {{"sieve", seconds(r.phases.sieve)},
                 {"series", seconds(r.phases.series)},
                 {"division", seconds(r.phases.division)},
                 {"square_root", seconds(r.phases.square_root)},
                 {"final_product", seconds(r.phases.product)},
                 {"conversion", seconds(r.phases.conversion)},
                 {"writing", seconds(r.writing)},
                 {"checks", r.verify ? seconds(r.checks_seconds) : json(nullptr)}};
  json checkpoint = nullptr;
  if (!r.checkpoint.folder.empty())
    checkpoint = {{"folder", r.checkpoint.folder},
                  {"resumed", r.checkpoint.resumed},
                  {"seconds_saved", seconds(r.checkpoint.seconds_saved)},
                  {"bytes_written", r.checkpoint.bytes_written},
                  {"pieces_written", r.checkpoint.pieces_written}};
  json scratch = nullptr;
  // The own_ counters are written whenever there is a folder, while the disk_ ones need
  // disk_known. "phases" starts as an empty object that the loop below fills.
  if (!r.scratch.folder.empty())
    scratch = {{"folder", r.scratch.folder},
               {"peak_bytes", r.scratch.peak_bytes},
               {"disk_read_bytes", r.scratch.disk_known ? json(r.scratch.read_bytes) : json(nullptr)},
               {"disk_written_bytes", r.scratch.disk_known ? json(r.scratch.written_bytes) : json(nullptr)},
               {"own_read_bytes", r.scratch.own_read_bytes},
               {"own_written_bytes", r.scratch.own_written_bytes},
               {"phases", r.scratch.disk_known ? json::object() : json(nullptr)}};
  if (r.scratch.disk_known) {
    const auto &d = r.phases.disk;
    // The first entry spells out std::pair because the list's element type is deduced from it; the
    // bare braces after it convert to that type. The names match the keys of the phase times.
    for (const auto &[name, bytes] : {std::pair{"sieve", d.sieve}, {"series", d.series}, {"division", d.division},
                                      {"square_root", d.square_root}, {"final_product", d.product},
                                      {"conversion", d.conversion}})
      scratch["phases"][name] = {{"read_bytes", bytes.read}, {"written_bytes", bytes.written}};
  }
  json run = {{"command_line", r.command},
              {"started", report_utc(r.started)},
              {"ended", report_utc(r.ended)},
              {"digits", r.digits},
              {"radix", r.hex ? 16 : 10},
              {"terms", r.terms},
              {"depth", r.depth},
              {"threads", r.threads},
              {"runs", r.runs},
              {"phases", phases},
              {"time_line", seconds(r.time_line)},
              {"wall", seconds(r.wall)},
              {"cpu", seconds(r.cpu)},
              {"peak_rss_bytes", r.peak_rss},
              {"checkpoint", checkpoint},
              {"scratch", scratch}};
  json verification = nullptr;
  if (r.verify) {
    // Starts as an explicit array, so that an empty list of checks is written as [] and not as
    // null. A skipped check reads "skipped" whatever its passed flag holds.
    json checks = json::array();
    for (const check_result &c : r.checks)
      checks.push_back({{"check", c.what}, {"result", c.skipped ? "skipped" : c.passed ? "passed" : "failed"}});
    verification = {{"passed", r.outcome.passed}, {"line", r.outcome.line}, {"checks", checks}};
  }
  // Hashes the number only when no hash was handed over, which spares a second pass over a very
  // long text.
  json result = {{"sha256", r.sha256.empty() ? number_sha256(r.number) : r.sha256},
                 {"last_digits", report_last_digits(r.number, r.digits)},
                 {"verification", verification}};
  json doc = {{"schema", report_schema},
              {"tallisk", {{"version", TALLISK_VERSION}, {"build", build}}},
              {"host", host},
              {"run", run},
              {"result", result}};
  // Text that is not UTF-8 (a path, an argument) is written with U+FFFD in
  // place of its bad bytes, not refused.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tallisk
