// The results file: its fields as a script reads them, its hash against
// coreutils' sha256sum, and a file that is written whole or not at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "app/progress_line.hpp"
#include "app/report.hpp"
#include "app/results_file.hpp"
#include "support.hpp"
#include "sys/hash.hpp"

using namespace tallisk;

namespace {

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder in the tests' temporary folder, removed with what it holds.
struct scratch_folder {
  std::string path;
  scratch_folder() : path(test_temp_folder("tallisk-report-")) {}
  ~scratch_folder() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
  int entries() const {
    int n = 0;
    std::string listing = path + "/.count";
    EXPECT_EQ(std::system(("ls -A '" + path + "' | grep -vx .count | wc -l > '" + listing + "'").c_str()), 0);
    std::ifstream(listing) >> n;
    return n;
  }
};

// The SHA-256 that coreutils gives a text.
std::string coreutils_sha256(const std::string &text, const std::string &folder) {
  std::string in = folder + "/hash-in", out = folder + "/hash-out";
  std::ofstream(in) << text;
  EXPECT_EQ(std::system(("sha256sum < '" + in + "' > '" + out + "'").c_str()), 0);
  std::string hash;
  std::ifstream(out) >> hash;
  std::remove(in.c_str());
  std::remove(out.c_str());
  return hash;
}

}  // namespace

TEST(Report, LastDigitsPutBackTheDroppedZeros) {
  struct {
    const char *number;
    std::uint64_t digits;
    const char *last;
  } cases[] = {
      {"0.314e1", 2, "314"},
      {"0.31e1", 4, "31000"},
      {"0.3141592653589793238462643e1", 24, "92653589793238462643"},
      {"0.3141592653589793238462643e1", 30, "89793238462643000000"},
      {"0.3e4@1", 5, "3e4000"},  // hexadecimal: its e is a digit
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(report_last_digits(c.number, c.digits), c.last);
  }
}

// Each kind of target the results file may be given: what it takes, and
// what is refused when it is opened, before the run.  Nothing but the file
// itself is left in the folder.
TEST(ResultsFile, TargetsAreTakenOrRefusedWhenOpened) {
  struct target_case {
    const char *what;
    std::function<std::string(const std::string &folder)> make;  // the path to give
    const char *refused;  // the reason, or nullptr when it takes the text
    const char *written;  // the file that must then hold the text, relative to the folder
    int entries;          // what the folder holds after: no temporary among them
  };
  mode_t mask = umask(0);
  umask(mask);
  bool root = geteuid() == 0;
  std::vector<target_case> cases = {
      {"a new file", [](const std::string &f) { return f + "/new.json"; }, nullptr, "new.json", 1},
      {"a file replaced",
       [](const std::string &f) {
         std::ofstream(f + "/old.json") << "old";
         chmod((f + "/old.json").c_str(), 0600);
         return f + "/old.json";
       },
       nullptr, "old.json", 1},
      {"a folder that does not exist", [](const std::string &f) { return f + "/no/such.json"; },
       "No such file or directory", nullptr, 0},
      {"a folder", [](const std::string &f) { return f; }, "Is a directory", nullptr, 0},
      {"a folder, with a slash", [](const std::string &f) { return f + "/"; }, "Is a directory", nullptr, 0},
      {"the longest name", [](const std::string &f) { return f + "/" + std::string(255, 'n'); }, nullptr,
       nullptr, 1},
      {"a name too long", [](const std::string &f) { return f + "/" + std::string(256, 'n'); },
       "File name too long", nullptr, 0},
      {"a pipe that no process reads",
       [](const std::string &f) {
         mkfifo((f + "/pipe").c_str(), 0600);
         return f + "/pipe";
       },
       "it is a pipe that no process reads", nullptr, 1},
      {"a device", [](const std::string &) { return std::string("/dev/null"); }, nullptr, nullptr, 0},
      {"a link of ours: the file it names is replaced, the link stays",
       [](const std::string &f) {
         std::ofstream(f + "/real.json") << "old";
         EXPECT_EQ(symlink("real.json", (f + "/link.json").c_str()), 0);
         return f + "/link.json";
       },
       nullptr, "real.json", 2},
  };
  if (root) {
    // A link another user made in a folder everyone may write (as /tmp):
    // the kernel's protected-symlinks rule would not follow it.
    cases.push_back({"another user's link in a sticky folder",
                     [](const std::string &f) {
                       chmod(f.c_str(), 01777);
                       std::ofstream(f + "/victim") << "keep";
                       EXPECT_EQ(symlink("victim", (f + "/planted.json").c_str()), 0);
                       EXPECT_EQ(lchown((f + "/planted.json").c_str(), 65534, 65534), 0);
                       return f + "/planted.json";
                     },
                     "it is a link that another user made in a folder that everyone may write", nullptr, 2});
  } else {
    cases.push_back({"a folder that takes no new file",
                     [](const std::string &f) {
                       chmod(f.c_str(), 0500);
                       return f + "/new.json";
                     },
                     "Permission denied", nullptr, 0});
  }
  for (const target_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_folder folder;
    std::string path = c.make(folder.path), reason;
    {
      results_file file;
      bool opened = file.open(path, reason);
      EXPECT_EQ(opened, c.refused == nullptr) << reason;
      if (c.refused) {
        EXPECT_EQ(reason, c.refused);
      } else if (opened) {
        EXPECT_TRUE(file.commit("{\"a\": 1}\n", reason)) << reason;
      }
    }
    chmod(folder.path.c_str(), 0700);
    EXPECT_EQ(folder.entries(), c.entries);
    if (c.written) {
      std::string written = folder.path + "/" + c.written;
      EXPECT_EQ(read_text(written), "{\"a\": 1}\n");
      struct stat st;
      ASSERT_EQ(lstat(written.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    struct stat st;
    if (std::string(c.what).rfind("a link of ours", 0) == 0) {
      EXPECT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    if (root && c.refused && std::string(c.what).find("another user") != std::string::npos) {
      EXPECT_EQ(read_text(folder.path + "/victim"), "keep");
    }
  }
  // "-" is standard error.
  results_file err;
  std::string reason;
  EXPECT_TRUE(err.open("-", reason));
}

// The run that the README shows (a program test: it starts the binary):
// standard output as without the options, the
// verdict on stderr, and a results file that carries every field, its hash
// that of the printed line.
TEST(Program, VerifiedRunWritesEveryResultField) {
  scratch_folder folder;
  std::string path = folder.path + "/run.json";
  run_result plain = run_tallisk({"1000"});
  run_result run = run_tallisk({"--verify", "--json", path, "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string number = pi_reference(1000);
  EXPECT_EQ(run.out.substr(run.out.size() - number.size() - 1), number + "\n");
  EXPECT_EQ(run.out.substr(0, run.out.find("total")), plain.out.substr(0, plain.out.find("total")));
  // Every check named, in the order they are made; standard output is a
  // file here, which is read back.
  EXPECT_EQ(run.err,
            "tallisk: verified: the series against its terms modulo two 61-bit primes, 0 products modulo 2^61 - 1, "
            "the float phase's inputs, the square root squared, the value against P, Q and the root, the last "
            "digit's rounding beyond the bound, hexadecimal digits 1-6, 415-420, 830-835 by BBP, the digits modulo "
            "three 61-bit primes, the bytes written and read back, the SHA-256 of the 1000-digit number\n");

  nlohmann::json doc = nlohmann::json::parse(read_text(path));
  for (const char *field :
       {"/schema", "/tallisk/version", "/tallisk/build/compiler", "/tallisk/build/flags", "/tallisk/build/gmp",
        "/tallisk/build/engine/name", "/tallisk/build/engine/flint", "/tallisk/build/engine/fft_small",
        "/tallisk/build/threads", "/host/processor/name", "/host/processor/speed_mhz", "/host/processor/count",
        "/host/kernel", "/host/online_cpus", "/host/governor", "/host/virtual_machine", "/run/digits", "/run/terms",
        "/run/depth", "/run/threads", "/run/runs", "/run/phases/sieve", "/run/phases/series", "/run/phases/division",
        "/run/phases/square_root", "/run/phases/final_product", "/run/phases/conversion", "/run/phases/writing",
        "/run/phases/checks", "/run/time_line", "/run/wall", "/run/cpu", "/run/peak_rss_bytes", "/result/sha256", "/result/last_digits",
        "/run/command_line", "/run/started", "/run/ended", "/run/radix", "/host/allowed_cpus", "/host/memory_bytes",
        "/host/cpu_model", "/host/cpu_flags",
        "/result/verification/passed", "/result/verification/line", "/result/verification/checks"}) {
    EXPECT_TRUE(doc.contains(nlohmann::json::json_pointer(field))) << field;
  }
  EXPECT_EQ(doc["schema"], 2);
  // The command line after the program's name (which an emulator may change).
  nlohmann::json command = doc["run"]["command_line"];
  ASSERT_EQ(command.size(), 5u);
  command.erase(command.begin());
  EXPECT_EQ(command, nlohmann::json({"--verify", "--json", path, "1000"}));
  // UTC, to the second, in an order that sorts as the times do.
  std::regex utc("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z");
  EXPECT_TRUE(std::regex_match(doc["run"]["started"].get<std::string>(), utc)) << doc["run"]["started"];
  EXPECT_TRUE(std::regex_match(doc["run"]["ended"].get<std::string>(), utc)) << doc["run"]["ended"];
  EXPECT_LE(doc["run"]["started"].get<std::string>(), doc["run"]["ended"].get<std::string>());
  EXPECT_EQ(doc["run"]["digits"], 1000);
  EXPECT_EQ(doc["run"]["terms"], 70);
  // The one hash of the number: its line's, as `tail -n 1 | sha256sum` gives it.
  EXPECT_EQ(doc["result"]["sha256"], coreutils_sha256(number + "\n", folder.path));
  EXPECT_EQ(doc["result"]["last_digits"], number.substr(number.size() - 22, 20));
  EXPECT_EQ(doc["result"]["verification"]["passed"], true);
  EXPECT_EQ(doc["result"]["verification"]["line"].get<std::string>() + "\n", run.err);
  EXPECT_EQ(doc["result"]["verification"]["checks"].size(), 10u);
  EXPECT_GE(doc["run"]["wall"].get<double>(), doc["run"]["time_line"].get<double>());
  EXPECT_GT(doc["run"]["peak_rss_bytes"].get<double>(), 1e6);

  // "-" is standard error, after the verdict; without --verify there is none.
  run_result to_stderr = run_tallisk({"--json=-", "100"});
  ASSERT_EQ(to_stderr.status, 0) << to_stderr.err;
  nlohmann::json doc2 = nlohmann::json::parse(to_stderr.err);
  EXPECT_TRUE(doc2["result"]["verification"].is_null());
  EXPECT_EQ(doc2["result"]["sha256"], coreutils_sha256(pi_reference(100) + "\n", folder.path));
}

// The results file's targets as the program meets them: standard output
// named by its link, a size limit that cuts the write short, and a pipe that
// no process reads, refused before the run instead of blocking at its end.
TEST(Program, ResultsFileTargets) {
  scratch_folder folder;
  run_result plain = run_tallisk({"100"});
  run_result to_stdout = run_tallisk({"--json", "/dev/stdout", "100"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  std::size_t json = to_stdout.out.find("\n{") + 1;
  EXPECT_EQ(to_stdout.out.substr(0, to_stdout.out.find("total")), plain.out.substr(0, plain.out.find("total")));
  EXPECT_EQ(nlohmann::json::parse(to_stdout.out.substr(json))["run"]["digits"], 100);
  struct stat st;
  ASSERT_EQ(lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  std::string path = folder.path + "/cut.json", err = folder.path + ".err";
  std::string command = "ulimit -f 1; exec " TALLISK_BIN " --json '" + path + "' 1000 >/dev/null 2>'" + err + "'";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(read_text(err), "tallisk: cannot write the results file " + path + ": File too large\n");
  std::remove(err.c_str());
  EXPECT_EQ(folder.entries(), 0);

  std::string pipe = folder.path + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  run_result unread = run_tallisk({"--json", pipe, "1000"});
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.out, "");
  EXPECT_EQ(unread.err, "tallisk: cannot write the results file " + pipe + ": it is a pipe that no process reads\n");
}

namespace tallisk {
namespace {

// The progress line's text at moments of a run: the share from the phases'
// weights against the series' time (estimated from its finished terms
// while it runs), the time left, and no estimate where there is none yet.
TEST(Progress, TextAtMomentsOfARun) {
  constexpr std::int64_t s = 1000000000;  // a second, in nanoseconds
  struct {
    run_phase phase;
    std::int64_t series_began, division_began, phase_began, now;
    std::uint64_t terms, done;
    const char *text;
  } cases[] = {
      {run_phase::series, 5 * s, 0, 5 * s, 15 * s, 100, 50, "tallisk: the series, 39% done, about 16 s left"},
      {run_phase::series, 5 * s, 0, 5 * s, 15 * s, 100, 1, "tallisk: the series"},  // too few terms to tell
      {run_phase::series, 5 * s, 0, 5 * s, 605 * s, 100, 10, "tallisk: the series, 9% done, about 1 h 59 min left"},
      {run_phase::division, 5 * s, 25 * s, 25 * s, 26 * s, 100, 100, "tallisk: the division, 81% done, about 5 s left"},
      {run_phase::writing, 5 * s, 25 * s, 40 * s, 43 * s, 100, 100, "tallisk: writing the number, 3 s"},
      {run_phase::starting, 0, 0, 0, 1 * s, 0, 0, "tallisk: starting"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    run_progress p;
    p.phase = static_cast<int>(c.phase);
    p.began[static_cast<std::size_t>(run_phase::series)] = c.series_began;
    p.began[static_cast<std::size_t>(run_phase::division)] = c.division_began;
    if (c.phase_began) p.began[static_cast<std::size_t>(c.phase)] = c.phase_began;
    p.terms = c.terms;
    p.terms_done = c.done;
    EXPECT_EQ(progress_text(p, c.now, false), c.text);
  }
}

// --progress with standard error a file: a line for every phase (the short
// ones too) and for each change of the share, on standard error alone;
// standard output is the plain run's.
TEST(Program, ProgressGoesToStandardErrorOnly) {
  run_result run = run_tallisk({"--progress", "10000000"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(number_sha256(number_line(run.out)), "97575a262b8ed4ff074b4d5b87beff2f13f4406d68ca44419eae11cf2804cada");
  EXPECT_EQ(run.out.find("tallisk"), std::string::npos);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  std::regex line("tallisk: (the sieve|the series|the division|the square root|the last product|the conversion)"
                  "(, [0-9]+% done, about [0-9]+ s left)?|tallisk: writing the number(, [0-9]+ s)?");
  std::set<std::string> phases;
  for (std::size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string text = run.err.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    phases.insert(text.substr(9, text.find(',') - 9));
  }
  EXPECT_EQ(phases, (std::set<std::string>{"the sieve", "the series", "the division", "the square root",
                                           "the last product", "the conversion", "writing the number"}))
      << run.err;
}

// By default the line shows where standard error is a terminal and
// standard output is not: in place, and cleared at the end; --no-progress
// keeps the terminal silent.
TEST(Program, ProgressByDefaultOnATerminal) {
  struct {
    const char *option;  // or null
    bool shown;
  } cases[] = {{nullptr, true}, {"--no-progress", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option ? c.option : "default");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string out = test_temp("progress-out");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
      int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (tty < 0 || file < 0 || dup2(tty, 2) < 0 || dup2(file, 1) < 0) _exit(127);
      if (c.option)
        execl(TALLISK_BIN, TALLISK_BIN, c.option, "10000000", static_cast<char *>(nullptr));
      else
        execl(TALLISK_BIN, TALLISK_BIN, "10000000", static_cast<char *>(nullptr));
      _exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child's side is closed
      seen.append(buffer, static_cast<std::size_t>(n));
      int status;
      if (waitpid(child, &status, WNOHANG) == child) {
        child = -1;
        // What is left in the terminal's buffer.
        while ((n = read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
        break;
      }
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    close(master);
    EXPECT_EQ(number_sha256(number_line(read_text(out))),
              "97575a262b8ed4ff074b4d5b87beff2f13f4406d68ca44419eae11cf2804cada");
    std::remove(out.c_str());
    if (c.shown) {
      EXPECT_NE(seen.find("\rtallisk: the series"), std::string::npos) << seen;
      EXPECT_GE(seen.size(), 4u);
      EXPECT_EQ(seen.substr(seen.size() - 4), "\r\033[K") << "the line is cleared at the end";
    } else {
      EXPECT_EQ(seen, "");
    }
  }
}

}  // namespace
}  // namespace tallisk
