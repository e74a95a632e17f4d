// The results file of --json: one JSON object that a script can read, with
// the build, the host, the run's phase times and the result's hash.  Its
// fields are listed in the README; "schema" says which version of the list
// it follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/compute.hpp"
#include "app/host.hpp"
#include "verify/verify.hpp"

namespace tallisk {

constexpr int report_schema = 2;

struct run_report {
  // When the run started and ended (the results file's writing), and its
  // command line.
  std::chrono::system_clock::time_point started, ended;
  std::vector<std::string> command;
  host_facts host;
  std::uint64_t digits = 0;
  bool hex = false;         // the digits are hexadecimal
  std::int64_t terms = 0, depth = 0;
  int threads = 1;
  int runs = 1;             // 1, plus one for each wider run
  pi_phases phases;
  double writing = 0;       // seconds to write the number
  double checks_seconds = 0;  // --verify's checks after the writing
  double time_line = 0;     // the value the time line printed
  double wall = 0, cpu = 0; // the whole process so far, in seconds
  std::uint64_t peak_rss = 0;  // bytes
  number_text number;       // the printed number, without its newline
  std::string sha256;       // its SHA-256 (number_sha256) where --verify took it; "": report_json takes it
  // --checkpoint: the folder, the pieces this run took up and the work they
  // held, and what it saved.
  struct checkpoint_facts {
    std::string folder;  // "" without --checkpoint
    std::vector<std::string> resumed;
    double seconds_saved = 0;
    std::uint64_t bytes_written = 0;
    int pieces_written = 0;
  } checkpoint;
  // Past the memory: the scratch folder, the most its files held, and the
  // process's disk traffic.
  struct scratch_facts {
    std::string folder;  // "" when the numbers stayed in memory
    std::uint64_t peak_bytes = 0;
    bool disk_known = false;
    std::uint64_t read_bytes = 0, written_bytes = 0;
    std::uint64_t own_read_bytes = 0, own_written_bytes = 0;  // by the program's own calls (files_own_bytes)
  } scratch;
  bool verify = false;      // --verify was given: checks and verdict hold its outcome
  std::vector<check_result> checks;
  verdict outcome;
};

// The JSON text of a report, ending in a newline.
std::string report_json(const run_report &r);

// A time as UTC in ISO 8601, to the second: "2027-01-04T16:05:09Z".
std::string report_utc(std::chrono::system_clock::time_point t);

// The last 20 digits of the printed number, trailing zeros that the form
// drops put back: those at decimal places digits - 19 to digits.
std::string report_last_digits(std::string_view number, std::uint64_t digits);

}  // namespace tallisk
