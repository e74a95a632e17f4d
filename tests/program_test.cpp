// The program as a user runs it: whole output for the argument forms, the
// refused counts, a failing standard output, and the digits against MPFR.
#include <gtest/gtest.h>

#include <optional>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/options.hpp"
#include "plan/plan.hpp"
#include "support.hpp"

namespace {

struct output_case {
  std::vector<std::string> args;
  std::string plan;  // the plan line
  int dots;
  std::uint64_t digits;
  const char *why;
  const char *err = "";  // the warning, if any
};

TEST(Program, OutputForEachArgumentForm) {
  const output_case cases[] = {
      {{}, "#terms=7, depth=4", 7, 100, "no argument: 100 digits"},
      {{"0"}, "#terms=0, depth=2", 0, 0, "no terms: the k = 0 term alone, no dots"},
      {{"11"}, "#terms=0, depth=2", 0, 11, "last count without terms"},
      {{"12"}, "#terms=1, depth=2", 1, 12, "first count with a term"},
      {{"14"}, "#terms=1, depth=2", 1, 14, "one leaf: a dot and no newline"},
      {{"15"}, "#terms=1, depth=2", 1, 15, "one leaf"},
      {{"26"}, "#terms=2, depth=2", 2, 26, "two leaves: dots and a newline"},
      {{"0x64"}, "#terms=7, depth=4", 7, 100, "hexadecimal"},
      {{"010"}, "#terms=0, depth=2", 0, 8, "octal"},
      {{"1e2"}, "#terms=7, depth=4", 7, 100, "a power of ten after the digits"},
      {{"2k"}, "#terms=141, depth=9", 51, 2000, "and as a suffix"},
      {{""}, "#terms=0, depth=2", 0, 0, "text without digits reads as 0"},
      {{"100 "}, "#terms=7, depth=4", 7, 100, "trailing blanks are no rest"},
      {{"-0"}, "#terms=0, depth=2", 0, 0, "minus zero is zero"},
      {{"  +100"}, "#terms=7, depth=4", 7, 100, "blanks and a plus sign"},
      {{"100", "junk"}, "#terms=7, depth=4", 7, 100, "a second argument changes nothing"},
  };
  for (const output_case &c : cases) {
    SCOPED_TRACE(c.why);
    run_result run = run_tallisk(c.args);
    std::string number = pi_reference(c.digits);
    std::string expected = c.plan + "\n" + std::string(c.dots, '.') + (c.dots > 1 ? "\n" : "") +
                           "total   time = T\npi = \n" + number + "\n";
    EXPECT_EQ(mask_time(run.out), expected);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
  }
}

// The digit count's forms: strtoul's in base 0, times a power of ten that
// follows (e after decimal digits, k, M, G); any other text after it is
// refused rather than read as a smaller count.
TEST(Options, DigitCountForms) {
  struct {
    const char *arg;
    std::uint64_t digits;  // 0 with a refusal
    const char *refusal;   // the start of the error line, or null
  } cases[] = {
      {"1e6", 1000000, nullptr},
      {"10e6", 10000000, nullptr},
      {"1E3", 1000, nullptr},
      {"1k", 1000, nullptr},
      {"1K", 1000, nullptr},
      {"1M", 1000000, nullptr},
      {"10G", 10000000000, nullptr},
      {"3M ", 3000000, nullptr},
      {"0x10k", 16000, nullptr},
      {"10151617677", 10151617677, nullptr},
      {"0e9", 0, nullptr},
      {"0k", 0, nullptr},
      {"1x", 0, "tallisk: digit count not understood: 1x (a number, or one with e, k, M or G"},
      {"1,000,000", 0, "tallisk: digit count not understood: 1,000,000 "},
      {"abc", 0, "tallisk: digit count not understood: abc "},
      {"e6", 0, "tallisk: digit count not understood: e6 "},
      {"1.5M", 0, "tallisk: digit count not understood: 1.5M "},
      {"1Mx", 0, "tallisk: digit count not understood: 1Mx "},
      {"010e3", 0, "tallisk: digit count not understood: 010e3 "},  // octal digits take no e
      {"1m", 0, "tallisk: digit count not understood: 1m "},
      {"11G", 0, "tallisk: digit count out of range: 11G (allowed 0 to 10151617677)"},
      {"1e99", 0, "tallisk: digit count out of range: 1e99 "},
      {"-1k", 0, "tallisk: digit count out of range: -1k "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg);
    const char *argv[] = {"tallisk", c.arg};
    tallisk::options o = tallisk::opt_parse(2, argv);
    if (c.refusal) {
      EXPECT_EQ(o.what, tallisk::options::action::refuse);
      EXPECT_EQ(o.message.rfind(c.refusal, 0), 0u) << o.message;
    } else {
      EXPECT_EQ(o.what, tallisk::options::action::run) << o.message;
      EXPECT_EQ(o.digits, c.digits);
      EXPECT_EQ(o.message, "");
    }
  }
  // And the program refuses with exit status 2, before any output.
  run_result refused = run_tallisk({"1x"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
}

// -o FILE: the number's line in FILE, byte for byte the plain run's last
// line, and standard output's lines the same but for that one, which says
// where it went; --verify reads the file back; a run killed before the end
// leaves neither FILE nor a temporary in its folder.
TEST(Program, OutputToAFile) {
  std::string folder = test_temp_folder("tallisk-output-");
  std::string file = folder + "/pi.txt";
  run_result plain = run_tallisk({"20000"});
  run_result to_file = run_tallisk({"-o", file, "20000"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, number_line(plain.out) + "\n");
  std::string masked = mask_time(plain.out);
  EXPECT_EQ(mask_time(to_file.out), masked.substr(0, masked.rfind('\n', masked.size() - 2) + 1) + "written to " + file + "\n");
  run_result checked = run_tallisk({"--verify", "--output=" + file, "20000"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.err.find("the bytes written and read back"), std::string::npos) << checked.err;
  std::filesystem::remove(file);
  // Killed: nothing there.
  std::string command = "exec " + std::string(TALLISK_BIN) + " -o " + file + " 3000000 >/dev/null 2>&1";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  usleep(300000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before the kill";
  for (const auto &left : std::filesystem::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << left.path();
  std::filesystem::remove(folder);
}

// --hex: the plan line of the decimal count that covers the digits, the
// number in hexadecimal (MPFR's, correctly rounded, at 100,000 and a
// million digits), to a file as well;
// --verify checks the last digits themselves by BBP; the results file says
// which digits.  Past the largest hexadecimal count the run is refused.
TEST(Program, HexadecimalDigits) {
  std::string folder = test_temp_folder("tallisk-hex-");
  std::string file = folder + "/pi.hex", json = folder + "/run.json";
  run_result run = run_tallisk({"--hex", "100000"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(number_line(run.out), pi_hex_reference(100000));
  EXPECT_NE(run.out.find("#terms=8490, depth=15\n"), std::string::npos) << run.out;  // 120413 digits' plan
  run_result million = run_tallisk({"--hex", "1M"});
  ASSERT_EQ(million.status, 0) << million.err;
  EXPECT_EQ(number_line(million.out), pi_hex_reference(1000000));
  run_result checked = run_tallisk({"--hex", "--verify", "-o", file, "--json", json, "100000"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.err.find("the last hexadecimal digits 99996-100000 by BBP"), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("the bytes written and read back"), std::string::npos) << checked.err;
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, number_line(run.out) + "\n");
  std::ifstream results(json);
  std::string text((std::istreambuf_iterator<char>(results)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"radix\": 16"), std::string::npos);
  std::filesystem::remove_all(folder);
  run_result refused = run_tallisk({"--hex", "8430735992"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "tallisk: hexadecimal digit count out of range: 8430735992 (allowed 0 to 8430735991 with --hex)\n");
}

// --repeat: every run with its dots and time line, then the fastest, the
// median and the slowest; the number once.  A run whose value differs from
// the first's (a fault spoils the second run's) ends the repetition with
// exit status 3, naming the run and the phase, before any number.
TEST(Program, RepeatRunsAndComparesThem) {
  run_result three = run_tallisk({"--repeat", "3", "20000"});
  ASSERT_EQ(three.status, 0) << three.err;
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = three.out.find("total   time = ", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(three.out.find("\nrepeat: 3 runs, the same digits; time min "), std::string::npos) << three.out;
  EXPECT_EQ(number_line(three.out), pi_reference(20000));
  setenv("TALLISK_FAULT", "7 2 0.5", 1);  // the value of the second run
  run_result spoiled = run_program(TALLISK_FAULTY_BIN, {"--repeat", "3", "20000"});
  unsetenv("TALLISK_FAULT");
  EXPECT_EQ(spoiled.status, 3);
  EXPECT_EQ(spoiled.err, "tallisk: run 2 of 3 differs from the first: its value (the series or the float phase)\n");
  EXPECT_EQ(spoiled.out.find("pi = "), std::string::npos);
}

// The options, and the arguments that look like one.
TEST(Program, CommandLines) {
  struct {
    std::vector<std::string> args;
    int status;
    const char *out_begins;  // stdout's start
    std::string err;
  } cases[] = {
      {{"--help"}, 0, "usage: tallisk [--threads N] [--verify] [--json FILE] [--checkpoint DIR]\n", ""},
      {{"-h"}, 0, "usage: tallisk [--threads N] [--verify] [--json FILE] [--checkpoint DIR]\n", ""},
      {{"100", "--help"}, 0, "usage: tallisk [--threads N] [--verify] [--json FILE] [--checkpoint DIR]\n", ""},
      {{"--version"}, 0, "tallisk 0.1.0\ncompiler: ", ""},
      {{"--threads"}, 2, "", "tallisk: --threads needs a number (0 for every processor)\n"},
      {{"100", "-t"}, 2, "", "tallisk: --threads needs a number (0 for every processor)\n"},
      {{"--threads=", "100"}, 2, "",
       "tallisk: thread count out of range:  (allowed 0, for every processor, to 1024)\n"},
      {{"--threads", "-1", "100"}, 2, "",
       "tallisk: thread count out of range: -1 (allowed 0, for every processor, to 1024)\n"},
      {{"-t", "1025"}, 2, "", "tallisk: thread count out of range: 1025 (allowed 0, for every processor, to 1024)\n"},
      {{"--threads=2x"}, 2, "", "tallisk: thread count out of range: 2x (allowed 0, for every processor, to 1024)\n"},
      {{"-t", "four"}, 2, "", "tallisk: thread count out of range: four (allowed 0, for every processor, to 1024)\n"},
      {{"-t", "99999999999999999999"}, 2, "",
       "tallisk: thread count out of range: 99999999999999999999 (allowed 0, for every processor, to 1024)\n"},
      {{"-t8x"}, 2, "", "tallisk: thread count out of range: 8x (allowed 0, for every processor, to 1024)\n"},
      {{"-t2", "-5"}, 2, "", "tallisk: digit count out of range: -5 (allowed 0 to 10151617677)\n"},
      {{"--threadsx"}, 2, "", "tallisk: unknown option: --threadsx (tallisk --help lists the options)\n"},
      {{"--threads", "4", "-5"}, 2, "", "tallisk: digit count out of range: -5 (allowed 0 to 10151617677)\n"},
      {{"--"}, 2, "", "tallisk: unknown option: -- (tallisk --help lists the options)\n"},
      {{"100", "--x"}, 2, "", "tallisk: unknown option: --x (tallisk --help lists the options)\n"},
      {{"--0"}, 2, "", "tallisk: unknown option: --0 (tallisk --help lists the options)\n"},
      {{"--json"}, 2, "", "tallisk: --json needs a file name (- for standard error)\n"},
      {{"--json="}, 2, "", "tallisk: --json needs a file name (- for standard error)\n"},
      {{"10", "--json", ""}, 2, "", "tallisk: --json needs a file name (- for standard error)\n"},
      {{"--json", "/nonexistent/pi.json", "10"}, 1, "",
       "tallisk: cannot write the results file /nonexistent/pi.json: No such file or directory\n"},
      {{"--json=/", "10"}, 1, "", "tallisk: cannot write the results file /: Is a directory\n"},
      {{"--checkpoint"}, 2, "", "tallisk: --checkpoint needs a folder\n"},
      {{"--memory"}, 2, "", "tallisk: --memory needs a size (for example 512M or 16G)\n"},
      {{"--memory=0", "10"}, 2, "",
       "tallisk: memory size out of range: 0 (bytes, or with K, M, G or T: for example 512M or 16G)\n"},
      {{"--memory", "12MB", "10"}, 2, "",
       "tallisk: memory size out of range: 12MB (bytes, or with K, M, G or T: for example 512M or 16G)\n"},
      {{"--memory", "-5M", "10"}, 2, "",
       "tallisk: memory size out of range: -5M (bytes, or with K, M, G or T: for example 512M or 16G)\n"},
      {{"--memory", "2000000T", "10"}, 2, "",
       "tallisk: memory size out of range: 2000000T (bytes, or with K, M, G or T: for example 512M or 16G)\n"},
      // A scratch folder that is named is checked, needed or not.
      {{"--memory=4M", "--scratch=/nonexistent", "1000000"}, 1, "",
       "tallisk: cannot use the scratch folder /nonexistent: No such file or directory\n"},
      {{"--scratch", "/nonexistent", "10"}, 1, "", "tallisk: cannot use the scratch folder /nonexistent: No such file or directory\n"},
      {{"--scratch=/dev/null", "10"}, 1, "", "tallisk: cannot use the scratch folder /dev/null: Not a directory\n"},
      // A long argument is quoted by its first 40 bytes.
      {{std::string(100000, '7')}, 2, "",
       "tallisk: digit count out of range: " + std::string(40, '7') + "... (allowed 0 to 10151617677)\n"},
      {{"--" + std::string(5000, 'x')}, 2, "",
       "tallisk: unknown option: --" + std::string(38, 'x') + "... (tallisk --help lists the options)\n"},
      {{"--checkpoint=", "10"}, 2, "", "tallisk: --checkpoint needs a folder\n"},
      {{"-o"}, 2, "", "tallisk: --output needs a file name\n"},
      {{"--output=", "10"}, 2, "", "tallisk: --output needs a file name\n"},
      {{"-o", "/nonexistent/pi.txt", "10"}, 1, "", "tallisk: cannot write the number to /nonexistent/pi.txt: No such file or directory\n"},
      {{"--repeat"}, 2, "", "tallisk: --repeat needs a number of runs\n"},
      {{"--repeat", "0", "10"}, 2, "", "tallisk: repeat count out of range: 0 (allowed 1 to 1000)\n"},
      {{"--repeat=1001", "10"}, 2, "", "tallisk: repeat count out of range: 1001 (allowed 1 to 1000)\n"},
      {{"--repeat=2x", "10"}, 2, "", "tallisk: repeat count out of range: 2x (allowed 1 to 1000)\n"},
      {{"--repeat=2", "--verify", "10"}, 2, "", "tallisk: --repeat does not go with --verify\n"},
      {{"--checkpoint=/tmp/x", "--repeat", "2", "10"}, 2, "", "tallisk: --repeat does not go with --checkpoint\n"},
      {{"--checkpoint", "/nonexistent/run", "10"}, 1, "",
       "tallisk: cannot make the checkpoint folder /nonexistent/run: No such file or directory\n"},
      {{"--checkpoint=/dev/null", "10"}, 1, "",
       "tallisk: cannot open the checkpoint folder /dev/null: Not a directory\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    run_result run = run_tallisk(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.substr(0, std::strlen(c.out_begins)), c.out_begins);
    if (!*c.out_begins) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
  }
  // The help names every exit status and the version GMP's.
  std::string help = run_tallisk({"--help"}).out;
  for (const char *status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "}) EXPECT_NE(help.find(status), std::string::npos);
  EXPECT_NE(run_tallisk({"--version"}).out.find("\nGMP: " + std::string(gmp_version)), std::string::npos);
}

// With threads the run prints what the single-threaded run prints, the time
// value aside: the plan, the same dots, the same digits.  Counts with no
// term, one, two, 25 and 26 digits (the last without and the first with a
// second term), larger ones (at 1M the threads whose part is done take
// halves of the others' ranges), and 100 digits' 7 terms on 8 threads.
TEST(Program, ThreadsPrintTheSameOutput) {
  for (const char *count : {"0", "1", "2", "25", "26", "100", "1000", "100000", "1000000"}) {
    run_result one = run_tallisk({count});
    ASSERT_EQ(one.status, 0);
    for (const char *threads : {"2", "3", "8"}) {
      SCOPED_TRACE(std::string(count) + " digits, " + threads + " threads");
      run_result many = run_tallisk({"--threads", threads, count});
      EXPECT_EQ(many.status, 0);
      EXPECT_EQ(mask_time(many.out), mask_time(one.out));
      EXPECT_EQ(many.err, "");
    }
  }
  // Every form of the option, and 0 for every processor.
  run_result one = run_tallisk({"1000"});
  for (std::vector<std::string> args : {std::vector<std::string>{"-t", "4", "1000"}, {"--threads=16", "1000"},
                                        {"1000", "--threads", "0"}, {"-t", "1", "1000"}, {"-t8", "1000"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(mask_time(run_tallisk(args).out), mask_time(one.out));
  }
  // 0 is every processor the process may run on, not every one the machine
  // has: under an affinity of two (or the one there is), two threads.
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  std::string cpus;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; cpu++)
    if (CPU_ISSET(cpu, &own)) cpus += (taken++ ? "," : "") + std::to_string(cpu);
  run_result pinned = run_program("/usr/bin/taskset", {"-c", cpus, TALLISK_BIN, "--threads", "0", "--json", "-", "1000"});
  ASSERT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(nlohmann::json::parse(pinned.err)["run"]["threads"], taken) << cpus;
}

// What runs out ends the run with one line on stderr and exit status 1, or
// leaves the output as without the limit: never an abort, a hang or a
// second message.  Memory that runs out inside GMP ends the run as the
// program's own tables do, not with GMP's abort, once however many threads
// run out at the same moment; a count too large for the machine is warned
// of first; a thread that cannot start (the address space holds no more
// stacks) is an error, and a small stack limit is no limit for the run.  A
// shell sets the limits.
TEST(Program, Exhaustion) {
#if TALLISK_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
#endif
  const std::string memory = "tallisk: out of memory\n";
  const std::string thread = "tallisk: cannot start a thread: Resource temporarily unavailable\n";
  struct {
    const char *limit, *args;
    std::vector<std::string> ends;  // what stderr may be after `begins`; none: the output is as without the limit
    const char *begins = "";
  } cases[] = {
      {"-v 40000", "10000000", {memory}},
      {"-v 100000", "5000000000", {memory}, "tallisk: warning: 5000000000 digits need about "},
      {"-v 100000", "--threads 8 10000000", {memory, thread}},
      // Each thread's stack as large as the stack limit, and the address
      // space too small for one such.
      {"-s 4000000; ulimit -v 2000000", "--threads 8 1000", {thread}},
      {"-s 4000000; ulimit -v 2000000", "--verify 1000", {thread}},
      {"-s 64", "100000", {}},
  };
  std::string out = test_temp("limited");
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.limit) + " " + c.args);
    std::string command = std::string("ulimit ") + c.limit + "; exec timeout 120 " TALLISK_BIN " " + c.args + " >" +
                          out + ".out 2>" + out + ".err";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in(out + ".err"), printed(out + ".out");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    if (c.ends.empty()) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << err;
      EXPECT_EQ(mask_time(text), mask_time(run_tallisk({c.args}).out));
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_EQ(err.rfind(c.begins, 0), 0u) << err;
    std::string line = err.substr(err.find('\n') + 1 < err.size() && *c.begins ? err.find('\n') + 1 : 0);
    EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), line), c.ends.end()) << err;
  }
  std::remove((out + ".out").c_str());
  std::remove((out + ".err").c_str());
}

TEST(Program, RefusesCountsOutOfRange) {
  for (const char *arg : {"-5", " -1", "10151617678", "99999999999999999999999", "0x1000000000000000000"}) {
    SCOPED_TRACE(arg);
    run_result run = run_tallisk({arg});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("tallisk: digit count out of range: ") + arg +
                           " (allowed 0 to 10151617677)\n");
  }
}

TEST(Program, FullDiskIsAnError) {
  run_result run = run_tallisk({"100"}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tallisk: write error: No space left on device\n");
}

TEST(Program, DigitsAgreeWithMpfr) {
  // 14, 99, 141 and 1432 once ended wrong when the series was cut a term
  // too early; 32 rounds to a trailing zero, which GMP drops; GMP's own
  // conversion misrounds 596, 808, 943, 1463 and 1886.  Pi goes on
  // 0.49999998... units past the last digit at 760 and 0.49994433... at
  // 105423: both need the wider run.
  for (std::uint64_t digits : {1, 13, 14, 27, 32, 99, 100, 141, 596, 760, 808, 943, 1000, 1432, 1463, 1886,
                               10000, 105423, 1000000}) {
    SCOPED_TRACE(digits);
    run_result run = run_tallisk({std::to_string(digits)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(number_line(run.out), pi_reference(digits));
  }
  // The reference itself, spelled out for a few counts.
  EXPECT_EQ(number_line(run_tallisk({"14"}).out), "0.314159265358979e1");
  auto tail = [](std::uint64_t digits) {
    std::string line = number_line(run_tallisk({std::to_string(digits)}).out);
    return line.substr(line.size() - 14);
  };
  EXPECT_EQ(tail(760), "605187072113e1");
  EXPECT_EQ(tail(105423), "741214733124e1");
}

// Every count up to 2000, those without terms included: the first term alone
// is right to 11 digits.
TEST(Program, DigitsAgreeWithMpfrForEveryCountTo2000) {
  std::string digits = pi_digit_string(2100);
  for (std::uint64_t n = 0; n <= 2000; n++) {
    run_result run = run_tallisk({std::to_string(n)});
    ASSERT_EQ(number_line(run.out), pi_rounded(digits, n)) << n << " digits";
  }
}

// Every count whose digits that follow begin 49999, 50000, 99999 or 00000,
// up to 20000, or up to TALLISK_SCAN_LIMIT (the README's slow scan).
TEST(Program, DigitsAgreeWithMpfrNearBoundaries) {
  std::uint64_t limit = 20000;
  if (const char *text = std::getenv("TALLISK_SCAN_LIMIT")) limit = std::strtoull(text, nullptr, 10);
  std::string digits = pi_digit_string(limit + 100);
  std::vector<std::uint64_t> counts = pi_hard_counts(digits, limit);
  for (std::uint64_t n : counts) {
    run_result run = run_tallisk({std::to_string(n)});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(number_line(run.out), pi_rounded(digits, n)) << n << " digits";
  }
  std::printf("checked %zu counts up to %llu\n", counts.size(), static_cast<unsigned long long>(limit));
  EXPECT_GE(counts.size(), limit >= 20000 ? 1u : 0u);
}

// The README's hash of `tallisk 1000000 | tail -n 1`, confirmed there by
// MPFR's pi: coreutils' sha256sum reads it.
TEST(Program, MillionDigitsHashAsDocumented) {
  std::string out = test_temp("hash");
  std::string command = "set -o pipefail; " TALLISK_BIN " 1000000 | tail -n 1 | sha256sum > " + out;
  ASSERT_EQ(std::system(("bash -c '" + command + "'").c_str()), 0);
  std::ifstream in(out);
  std::string hash;
  in >> hash;
  std::remove(out.c_str());
  EXPECT_EQ(hash, "bee852df2f9da3e91018dbcf2ff992e70eefdf58dccb6a4ef30b40cff06ccb2d");
}

// The count an argument asks for, by the rules of strtoul in base 0, or
// nothing when it is refused: an argument that begins with "--", a minus
// sign before a non-zero value, a value beyond 64 bits, or one above the
// largest count.  Written apart from the
// program, as the reference for it.
// What the program must make of a digit-count argument, worked out
// independently: strtoul's reading in base 0, then a power of ten that may
// follow (e and digits after decimal digits, k, K, M or G, then blanks); the
// count it runs, or the start of its refusal.
struct reading {
  std::optional<std::uint64_t> count;
  const char *refusal = nullptr;
};

reading argument_count(const std::string &text) {
  if (text.rfind("--", 0) == 0) return {std::nullopt, "tallisk: unknown option: "};
  const char *out_of_range = "tallisk: digit count out of range: ", *unread = "tallisk: digit count not understood: ";
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  auto blank = [](char c) { return c != '\0' && std::string(" \t\n\v\f\r").find(c) != std::string::npos; };
  auto digit_value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
  };
  std::size_t i = 0;
  while (blank(at(i))) i++;
  bool minus = at(i) == '-';
  if (at(i) == '-' || at(i) == '+') i++;
  int base = 10;
  bool decimal = at(i) >= '1' && at(i) <= '9';
  if (at(i) == '0') {
    base = 8;
    decimal = digit_value(at(i + 1)) > 9 && at(i + 1) != 'x' && at(i + 1) != 'X';
    if ((at(i + 1) == 'x' || at(i + 1) == 'X') && digit_value(at(i + 2)) < 16) base = 16, i += 2;
  }
  unsigned __int128 value = 0;
  std::size_t first = i;
  for (; digit_value(at(i)) < base; i++) {
    value = value * base + digit_value(at(i));
    if (value > ~std::uint64_t{0}) return {std::nullopt, out_of_range};
  }
  bool digits = i > first;
  int power = 0;
  // Without digits strtoul reads nothing, not even the blanks and the sign.
  std::size_t rest = digits ? i : 0;
  while (blank(at(rest))) rest++;
  if (rest < text.size()) {
    if (!digits) return {std::nullopt, unread};
    power = -1;
    std::size_t j = i;
    if ((at(j) == 'e' || at(j) == 'E') && decimal && digit_value(at(j + 1)) < 10) {
      power = 0;
      for (j++; digit_value(at(j)) < 10; j++) power = std::min(power * 10 + digit_value(at(j)), 99);
    } else if (at(j) == 'k' || at(j) == 'K' || at(j) == 'M' || at(j) == 'G') {
      power = at(j) == 'M' ? 6 : at(j) == 'G' ? 9 : 3;
      j++;
    }
    while (blank(at(j))) j++;
    if (power < 0 || j < text.size()) return {std::nullopt, unread};
  }
  for (int k = 0; k < power && value != 0; k++) {
    value *= 10;
    if (value > 10151617677u) return {std::nullopt, out_of_range};
  }
  if ((minus && value != 0) || value > 10151617677u) return {std::nullopt, out_of_range};
  return {static_cast<std::uint64_t>(value), nullptr};
}

// Random arguments from pieces that the rules treat differently, and crafted
// ones: very long, signs in odd places, prefixes without digits, blanks, 20
// and more digits, bytes outside ASCII.
std::vector<std::string> hostile_arguments() {
  std::vector<std::string> args = {
      "",          "-",          "+",          "+-5",        "-+5",         "--0",       "- 5",
      "5-",        "0x",         "0X",         "0x ",        "0xg",         "-0x0",      "0x-5",
      " \t\n\v\f\r42", "42 ",   "4 2",        "08",         "0755",        "0x1F",      "1e3",
      "00000000000000000000000000000000000000000017",            "18446744073709551615",
      "18446744073709551616",    "-18446744073709551615",       "0xffffffffffffffff",
      "10151618677x",            "\xff\xfe" "7",  "7\xc3\xa9",   "\xe2\x80\x8a" "12",
      std::string(100000, '9'),  std::string(100000, ' ') + "7", std::string(100000, '0') + "12",
      "1" + std::string(100000, 'x'),
  };
  const char *pieces[] = {" ", "\t", "+", "-", "0", "0x", "0X", "x", "7", "19", "255", "0777", "fff",
                          "12345678901234567890123", "0000000000000000000000000003", "g", "\xff", "\x80",
                          "\xc3\xa9", "."};
  const unsigned seed = 99;
  std::mt19937 random(seed);
  for (int n = 0; n < 300; n++) {
    std::string text;
    for (int k = random() % 5; k >= 0; k--) text += pieces[random() % std::size(pieces)];
    args.push_back(text);
  }
  return args;
}

TEST(Program, HostileArgumentsRunOrAreRefused) {
  int ran = 0, refused = 0;
  for (const std::string &arg : hostile_arguments()) {
    SCOPED_TRACE(testing::Message() << "argument of " << arg.size() << " bytes: " << arg.substr(0, 40));
    reading expected = argument_count(arg);
    std::optional<std::uint64_t> count = expected.count;
    if (count && *count > 5000) continue;  // a real run, too long for a test
    run_result run = run_tallisk({arg});
    if (!count) {
      refused++;
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind(expected.refusal, 0), 0u) << run.err.substr(0, 80);
      continue;
    }
    ran++;
    ASSERT_EQ(run.status, 0);
    std::string plan = "#terms=" + std::to_string(tallisk::ext_terms(*count));
    EXPECT_EQ(mask_time(run.out).substr(0, plan.size() + 1), plan + ",");
    std::string number = pi_reference(*count);
    EXPECT_EQ(number_line(run.out), number);
  }
  // Both paths taken often (most random texts now have a rest that is no
  // power of ten, and are refused).
  EXPECT_GT(ran, 40);
  EXPECT_GT(refused, 100);
}

}  // namespace

#if !TALLISK_SANITIZED
// How many calls the refusing library counted in a run of `args` (its
// counter `variable`: TALLISK_COUNT_ALLOCATIONS or TALLISK_COUNT_THREADS).
// LD_PRELOAD is left set for the refusals that follow.
static long counted_calls(const std::vector<std::string> &args, const char *variable) {
  std::string count_file = test_temp("count");
  setenv("LD_PRELOAD", TALLISK_REFUSE_LIB, 1);
  setenv(variable, count_file.c_str(), 1);
  run_tallisk(args);
  unsetenv(variable);
  long calls = 0;
  std::ifstream(count_file) >> calls;
  std::remove(count_file.c_str());
  return calls;
}
#endif

// Refusing any one allocation of a run (the program's, C++'s, GMP's,
// FLINT's, the C library's own) ends it with the output of a run without
// the refusal, or with "tallisk: out of memory" once and exit status 1.  An
// allocation inside the start of a thread shows as that thread's start
// failing; the results file's folder never keeps a temporary.  The refusal
// comes from a library loaded before the C library.
TEST(Program, EveryRefusedAllocationEndsRightOrOutOfMemory) {
#if TALLISK_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators take the place of the C library's";
#else
  std::string folder = test_temp_folder("tallisk-refused-");
  std::string json = folder + "/pi.json";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"1000"}, {"--verify", "--threads", "3", "--json", json, "1000"}}) {
    SCOPED_TRACE(args[0]);
    run_result plain = run_tallisk(args);
    ASSERT_EQ(plain.status, 0);
    long calls = counted_calls(args, "TALLISK_COUNT_ALLOCATIONS");
    EXPECT_GT(calls, 100);
    for (long k = 1; k <= calls; k++) {
      setenv("TALLISK_REFUSE_ALLOCATION", std::to_string(k).c_str(), 1);
      run_result run = run_tallisk(args);
      if (run.status == 0) {
        EXPECT_EQ(mask_time(run.out), mask_time(plain.out)) << "allocation " << k;
      } else {
        // The end of the run's stderr (after the verdict, when it came
        // that far), and only one such line.
        auto ends = [&](const std::string &line) {
          // its first place is at the end
          return run.err.size() >= line.size() && run.err.find(line) == run.err.size() - line.size();
        };
        EXPECT_EQ(run.status, 1) << "allocation " << k << ": " << run.err;
        EXPECT_TRUE(ends("tallisk: out of memory\n") ||
                    ends("tallisk: cannot start a thread: Resource temporarily unavailable\n"))
            << "allocation " << k << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), run.err.rfind("tallisk: verified", 0) == 0 ? 2 : 1)
            << "allocation " << k << ": " << run.err;
      }
    }
    unsetenv("TALLISK_REFUSE_ALLOCATION");
    unsetenv("LD_PRELOAD");
  }
  std::remove(json.c_str());
  for (const auto &left : std::filesystem::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << left.path();
  std::filesystem::remove(folder);
#endif
}

// A thread that cannot start, wherever it is started (the probes before the
// products' pool, the pool itself, the series' threads, the checks'): the
// run ends with one line and exit status 1, or goes on with the workers
// that started and says so, with the right output; it never waits forever
// (a run is timed out after a minute).  The refusal comes from the same
// library as the allocations'.
TEST(Program, EveryRefusedThreadEndsRightOrSaysSo) {
#if TALLISK_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
#else
  const std::vector<std::string> args = {"--verify", "--threads", "4", "200000"};
  run_result plain = run_tallisk(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  long calls = counted_calls(args, "TALLISK_COUNT_THREADS");
  EXPECT_GE(calls, 6);
  std::vector<std::string> timed = {"60", TALLISK_BIN};
  timed.insert(timed.end(), args.begin(), args.end());
  for (long k = 1; k <= calls; k++) {
    setenv("TALLISK_REFUSE_THREAD", std::to_string(k).c_str(), 1);
    run_result run = run_program("/usr/bin/timeout", timed);
    ASSERT_NE(run.status, 124) << "thread " << k << " refused: the run waited until it was timed out";
    if (run.status == 0) {
      EXPECT_EQ(mask_time(run.out), mask_time(plain.out)) << "thread " << k;
      static const std::regex fewer("tallisk: warning: only ([0-9]+) of the products' [0-9]+ worker threads could "
                                    "start; they go on with \\1");
      std::istringstream lines(run.err);
      for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("tallisk: verified: ", 0) == 0 || std::regex_match(line, fewer))
            << "thread " << k << ": " << line;
    } else {
      EXPECT_EQ(run.status, 1) << "thread " << k << ": " << run.err;
      EXPECT_EQ(run.err.substr(run.err.find("tallisk: ")), "tallisk: cannot start a thread: Resource temporarily unavailable\n")
          << "thread " << k;
    }
  }
  unsetenv("TALLISK_REFUSE_THREAD");
  unsetenv("LD_PRELOAD");
#endif
}
