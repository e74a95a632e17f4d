// Past the memory a run may hold: its numbers in nameless files of the
// scratch folder, the right digits, nothing left behind; and, where the test
// may make a cgroup, a hard memory limit that the run keeps to.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "verify/verify.hpp"
#include "decimal/decimal.hpp"
#include "sys/hash.hpp"
#include "sys/numbers.hpp"
#include "sys/spill.hpp"

namespace {

namespace fs = std::filesystem;

struct scratch_folder {
  fs::path path = fs::temp_directory_path() / ("tallisk-scratch-test-" + std::to_string(getpid()));
  scratch_folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~scratch_folder() { fs::remove_all(path); }
  bool empty() const { return fs::directory_iterator(path) == fs::directory_iterator(); }
};

TEST(Spill, TightMemoryGivesTheRightDigits) {
  struct {
    const char *threads;
    const char *memory;
    const char *digits;
    const char *need;
    const char *allows;
  } cases[] = {
      {"1", "1M", "200000", "5 MB", "1 MB"},
      {"3", "2M", "200000", "8 MB", "2 MB"},
      {"1", "1K", "200000", "5 MB", "1 KB"},  // every large block in a file
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " threads");
    scratch_folder scratch;
    run_result run = run_tallisk({"--threads", c.threads, "--memory", c.memory, "--scratch", scratch.path.string(),
                                  "--json", "-", c.digits});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(mask_time(run.out), mask_time(run_tallisk({"--threads", c.threads, c.digits}).out));
    std::size_t eol = run.err.find('\n') + 1;
    EXPECT_EQ(run.err.substr(0, eol), std::string("tallisk: warning: ") + c.digits + " digits need about " + c.need +
                                          " of memory; --memory allows " + c.allows +
                                          ": the numbers that do not fit go to files in " +
                                          scratch.path.string() + "\n");
    // The results file says where the numbers went, and how much of them (half
    // the memory holds the rest).
    nlohmann::json record = nlohmann::json::parse(run.err.substr(eol))["run"]["scratch"];
    EXPECT_EQ(record["folder"], scratch.path.string());
    EXPECT_GT(record["peak_bytes"].get<std::uint64_t>(), 300000u);
    EXPECT_TRUE(record["phases"]["series"].contains("written_bytes")) << record;
    // The program's own writes hold the number, written to standard output's file.
    EXPECT_GE(record["own_written_bytes"].get<std::uint64_t>(), 200002u) << record;
    EXPECT_TRUE(record["own_read_bytes"].is_number()) << record;
    EXPECT_TRUE(scratch.empty());
  }
}

// A product's transforms (spill_short_scope) take a room of their own in
// memory first, so that pages changed over and over are not written back
// to a file; past that room, and for the other blocks past theirs, files.
// In a child process: the mode, once started, is the process's.
TEST(Spill, ShortLivedBlocksTakeTheirOwnRoomFirst) {
  scratch_folder scratch;
  constexpr std::size_t mb = std::size_t{1} << 20;
  auto child = [&] {
    tallisk::spill_start(scratch.path.string(), 1 * mb, 4 * mb);
    auto in_files = [](std::size_t bytes) { return tallisk::spill_bytes() == bytes; };
    void *a, *b;
    {
      tallisk::spill_short_scope transforms;
      a = tallisk::spill_allocate(3 * mb);  // the short-lived room
      b = tallisk::spill_allocate(2 * mb);  // past it: a file
    }
    bool right = in_files(2 * mb);
    void *c = tallisk::spill_allocate(mb / 2);  // the other room, which the short-lived do not take
    right = right && in_files(2 * mb);
    void *d = tallisk::spill_allocate(mb);  // past it: a file
    right = right && in_files(3 * mb);
    {
      tallisk::spill_short_scope transforms;
      a = tallisk::spill_reallocate(a, 4 * mb);  // grows within its room
      right = right && in_files(3 * mb);
      a = tallisk::spill_reallocate(a, 5 * mb);  // past it: moved to a file
      right = right && in_files(8 * mb);
    }
    for (void *block : {a, b, c, d}) tallisk::spill_free(block);
    std::exit(right && in_files(0) ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The printed number, as many bytes as digits, goes to the scratch files
// with the numbers: in memory it once took the largest count past the
// machine's memory.
TEST(Spill, TheDigitsGoToTheFilesToo) {
  scratch_folder scratch;
  auto child = [&] {
    tallisk::spill_start(scratch.path.string(), std::size_t{1} << 20);
    constexpr std::uint64_t n = 3000000;
    tallisk::big_float v(n * 4);
    mpf_sqrt_ui(v, 7);  // digits without end
    std::uint64_t before = tallisk::spill_bytes();
    tallisk::out_decision d = tallisk::out_decide(v, n, tallisk::ebound{1.0, -static_cast<std::int64_t>(n * 3)});
    std::exit(d.text.size() > n && tallisk::spill_bytes() >= before + n ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(Spill, NothingIsLeftAfterAKill) {
  // The files have no name from the start.
  scratch_folder scratch;
  std::string command = "exec " + std::string(TALLISK_BIN) + " --memory 2M --scratch " + scratch.path.string() +
                        " 3000000 >/dev/null 2>&1";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the kill";
  EXPECT_TRUE(scratch.empty());
}

TEST(Spill, ScratchFolderThatCannotServe) {
  run_result missing = run_tallisk({"--memory", "1M", "--scratch", "/nonexistent/scratch", "100000"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "tallisk: cannot use the scratch folder /nonexistent/scratch: No such file or directory\n");
  // Every block in a file holds it open: past the limit, one line.
  run_result files = run_program(
      "/bin/sh", {"-c", std::string("ulimit -n 12 && exec ") + TALLISK_BIN + " --memory 8M 2000000 >/dev/null"});
  EXPECT_EQ(files.status, 1);
  EXPECT_NE(files.err.find("\ntallisk: too many open files for the numbers on disk (ulimit -n)\n"), std::string::npos)
      << files.err;
  run_result bare = run_tallisk({"--scratch"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, "tallisk: --scratch needs a folder\n");
}

// A child of this process's memory cgroup (v1's memory controller, or v2
// where the controller reaches it) with a hard limit; empty where it cannot
// be made (not root, no such controller).
struct limited_cgroup {
  fs::path dir;
  explicit limited_cgroup(std::uint64_t bytes) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v1, v2;
    bool have_v2 = false;
    while (std::getline(in, line)) {
      auto a = line.find(':'), b = line.find(':', a + 1);
      std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      if (line.substr(0, a) == "0" && controllers.empty()) v2 = path, have_v2 = true;
      if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = path;
    }
    std::vector<std::pair<fs::path, const char *>> tries;
    if (!v1.empty()) tries.push_back({fs::path("/sys/fs/cgroup/memory") / v1.substr(1), "memory.limit_in_bytes"});
    if (have_v2) tries.push_back({fs::path("/sys/fs/cgroup") / v2.substr(1), "memory.max"});
    for (auto &[parent, file] : tries) {
      fs::path child = parent / ("tallisk-test-" + std::to_string(getpid()));
      std::error_code e;
      fs::create_directory(child, e);
      std::ofstream limit(child / file);
      if (!e && limit && (limit << bytes).flush()) {
        dir = child;
        return;
      }
      fs::remove(child, e);
    }
  }
  ~limited_cgroup() {
    std::error_code e;
    if (!dir.empty()) fs::remove(dir, e);
  }
};

TEST(Spill, KeepsToACgroupLimit) {
  // Ten million digits need about 72 MB; under a hard 40 MB limit a run in
  // memory is killed by the kernel.  With --memory 24M it finishes.
#if TALLISK_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory does not fit the limit";
#endif
  if (TALLISK_EMULATED) GTEST_SKIP() << "an emulator's (qemu-user's) own memory does not fit the limit";
  limited_cgroup group(40u << 20);
  if (group.dir.empty()) GTEST_SKIP() << "no memory cgroup can be made here";
  scratch_folder scratch;
  std::string out = (scratch.path.parent_path() / ("tallisk-cgroup-" + std::to_string(getpid()) + ".out")).string();
  run_result run = run_program(
      "/bin/sh", {"-c", "echo $$ > " + (group.dir / "cgroup.procs").string() + " && exec " + TALLISK_BIN +
                            " --memory 24M --scratch " + scratch.path.string() + " 10000000 > " + out});
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out);
  std::string number = text.substr(text.rfind('\n', text.size() - 2) + 1);
  number.pop_back();
  EXPECT_EQ(tallisk::number_sha256(number), "97575a262b8ed4ff074b4d5b87beff2f13f4406d68ca44419eae11cf2804cada");
  EXPECT_TRUE(scratch.empty());
}

}  // namespace
