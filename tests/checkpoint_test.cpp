// --checkpoint: a run killed after any of its checkpoints and run again
// prints what an uninterrupted run prints; a damaged piece is never taken;
// another run's folder is refused.  tallisk_faulty (tests/fault_hook.cpp)
// kills itself after the n-th checkpoint is on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "sys/hash.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder for the checkpoints of one case.
struct scratch_folder {
  fs::path path;
  scratch_folder() : path(fs::temp_directory_path() / ("tallisk-ckpt-test-" + std::to_string(getpid()))) {
    fs::remove_all(path);
  }
  ~scratch_folder() { fs::remove_all(path); }
  // The pieces there, not counting the temporaries of unfinished writes.
  std::size_t files() const {
    std::size_t n = 0;
    if (fs::exists(path))
      for (const auto &e : fs::directory_iterator(path)) n += e.path().extension() == ".ckpt";
    return n;
  }
};

// The run, killed after its stop-th checkpoint (0: not killed).
run_result run_until(int stop, const std::vector<std::string> &args) {
  if (stop > 0)
    setenv("TALLISK_STOP_AFTER", std::to_string(stop).c_str(), 1);
  run_result run = run_program(TALLISK_FAULTY_BIN, args);
  unsetenv("TALLISK_STOP_AFTER");
  return run;
}

// Changes the byte at fraction `where` of the file, or at byte `where` from
// 1 on.
void flip_byte(const fs::path &file, double where) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  auto size = static_cast<double>(fs::file_size(file));
  auto at = static_cast<std::streamoff>(where >= 1 ? where : where * size);
  f.seekg(at);
  char c = static_cast<char>(f.get() ^ 0x10);
  f.seekp(at);
  f.put(c);
}

constexpr const char *count = "50000";

// A resumed run's standard error without its "resuming from" line, there
// when a sound piece was (the damaged ones are said before it or after it,
// as they are found at the start or when read).
std::string past_resume_line(std::string err) {
  std::size_t at = err.find("tallisk: resuming from ");
  if (at != std::string::npos) err.erase(at, err.find('\n', at) + 1 - at);
  return err;
}

// The pieces an uninterrupted checkpointed run writes: thirty ranges (from
// the sixteen at the deepest saved level up to the two halves), the series,
// the quotient, the root and the value.
int pieces_written(const std::string &threads) {
  scratch_folder folder;
  std::string json = (folder.path.parent_path() / ("tallisk-ckpt-test-" + std::to_string(getpid()) + ".json")).string();
  run_result run = run_program(TALLISK_BIN, {"--checkpoint", folder.path.string(), "--threads", threads, "--json", json, count});
  std::ifstream in(json);
  if (run.status != 0 || !in) return 0;
  int pieces = nlohmann::json::parse(in)["run"]["checkpoint"]["pieces_written"];
  in.close();
  fs::remove(json);
  return pieces;
}

TEST(Checkpoint, ResumesAfterEveryPiece) {
  // Each interrupted run is taken up, odd ones and the last with --verify,
  // whose checks then read the pieces.  On four threads the pieces come in
  // any order; under --memory 1M the numbers live in scratch files.
  struct {
    const char *threads;
    std::vector<std::string> more;
  } configs[] = {{"1", {}}, {"4", {}}, {"2", {"--memory", "1M"}}};
  for (const auto &config : configs) {
    SCOPED_TRACE(std::string("threads ") + config.threads + (config.more.empty() ? "" : " --memory 1M"));
    run_result whole = run_program(TALLISK_BIN, {"--threads", config.threads, count});
    ASSERT_EQ(whole.status, 0);
    int pieces = pieces_written(config.threads);
    ASSERT_EQ(pieces, 34);
    for (int stop = 1; stop <= pieces; stop++) {
      SCOPED_TRACE("killed after checkpoint " + std::to_string(stop));
      scratch_folder folder;
      std::vector<std::string> args = {"--checkpoint", folder.path.string(), "--threads", config.threads};
      args.insert(args.end(), config.more.begin(), config.more.end());
      args.push_back(count);
      run_result killed = run_until(stop, args);
      ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
      EXPECT_GT(folder.files(), 0u);
      bool verify = stop % 2 == 1 || stop == pieces;
      if (verify) args.insert(args.begin(), "--verify");
      run_result resumed = run_until(0, args);
      EXPECT_EQ(resumed.status, 0) << resumed.err;
      EXPECT_EQ(mask_time(resumed.out), mask_time(whole.out));
      EXPECT_EQ(resumed.err.find("damaged"), std::string::npos) << resumed.err;
      if (verify) {
        EXPECT_NE(resumed.err.find("tallisk: verified: "), std::string::npos) << resumed.err;
      }
      EXPECT_EQ(folder.files(), 0u) << "a finished run leaves nothing";
    }
  }
}

// Interrupted (SIGINT or SIGTERM) after a piece, the run says how many it
// keeps and where, and ends by the signal; run again, it says what it takes
// up, and prints what an uninterrupted run prints.
TEST(Checkpoint, InterruptedAndResumedRunsSaySo) {
  std::string right = mask_time(run_program(TALLISK_BIN, {count}).out);
  struct {
    int stop, signal;
    const char *taken;  // what the resumed run says it takes up
  } cases[] = {
      {1, SIGINT, "262 of the series' 3525 terms in 1 range"},
      {30, SIGTERM, "3525 of the series' 3525 terms in 2 ranges"},
      {31, SIGINT, "the whole series"},
      {34, SIGTERM, "pi's value (only the conversion is left), the division, the square root, the whole series"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stop);
    scratch_folder folder;
    std::vector<std::string> args = {"--checkpoint", folder.path.string(), count};
    setenv("TALLISK_STOP_SIGNAL", std::to_string(c.signal).c_str(), 1);
    run_result stopped = run_until(c.stop, args);
    unsetenv("TALLISK_STOP_SIGNAL");
    EXPECT_EQ(stopped.status, 128 + c.signal);
    std::size_t kept = folder.files();
    EXPECT_EQ(stopped.err, "tallisk: interrupted: " + std::to_string(kept) + (kept == 1 ? " piece" : " pieces") +
                               " kept in " + folder.path.string() + "; run the same command to go on\n");
    run_result resumed = run_until(0, args);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err, "tallisk: resuming from " + folder.path.string() + ": " + c.taken + "\n");
    EXPECT_EQ(mask_time(resumed.out), right);
  }
}

TEST(Checkpoint, DamagedPieceIsNeverTaken) {
  // One byte changed: in a range's limbs (found when the range is read), in
  // the series' header, in the value's limbs (found when the folder is
  // opened).  The part is computed again and the digits are right.
  struct {
    int stop;
    const char *piece;
    double where;
  } cases[] = {
      {2, "range", 0.6},
      {31, "series", 30},
      {34, "value", 0.5},
  };
  std::string right = mask_time(run_program(TALLISK_BIN, {count}).out);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.piece);
    scratch_folder folder;
    std::vector<std::string> args = {"--checkpoint", folder.path.string(), count};
    ASSERT_EQ(run_until(c.stop, args).status, 128 + SIGKILL);
    fs::path damaged;
    for (const auto &e : fs::directory_iterator(folder.path))
      if (e.path().extension() == ".ckpt" && e.path().filename().string().find(c.piece) != std::string::npos)
        damaged = e.path();
    ASSERT_FALSE(damaged.empty());
    flip_byte(damaged, c.where);
    run_result resumed = run_until(0, args);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(mask_time(resumed.out), right);
    EXPECT_EQ(past_resume_line(resumed.err),
              "tallisk: checkpoint file " + damaged.string() + " is damaged; its part is computed again\n");
  }
}

TEST(Checkpoint, FolderBelongsToItsRun) {
  scratch_folder folder;
  ASSERT_EQ(run_until(3, {"--checkpoint", folder.path.string(), count}).status, 128 + SIGKILL);
  std::size_t kept = folder.files();
  run_result other = run_until(0, {"--checkpoint", folder.path.string(), "60000"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err.rfind("tallisk: the checkpoint folder " + folder.path.string() +
                                " holds a checkpoint of another run (50000 digits, ",
                            0),
            0u)
      << other.err;
  EXPECT_EQ(folder.files(), kept) << "another run's pieces stay";
  // The run they belong to takes them up, on another thread count too.
  run_result own = run_until(0, {"--checkpoint", folder.path.string(), "--threads", "3", "--json", "-", count});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(mask_time(own.out), mask_time(run_program(TALLISK_BIN, {count}).out));
  EXPECT_NE(own.err.find("\"resumed\": [\n        \"range-"), std::string::npos) << own.err;
  EXPECT_EQ(folder.files(), 0u);
}

TEST(Checkpoint, PlantedFilesAreNotTaken) {
  // A piece, or a temporary, that is a link left in the folder: the piece
  // is not taken, and neither is written through.  A pipe under a piece's
  // name holds nothing up (the run is timed out otherwise).
  scratch_folder folder;
  fs::create_directories(folder.path);
  fs::path target = folder.path.parent_path() / ("tallisk-ckpt-target-" + std::to_string(getpid()));
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder.path / "tallisk-value.ckpt");
  fs::create_symlink(target, folder.path / "tallisk-series.ckpt.tmp");
  ASSERT_EQ(mkfifo((folder.path / "tallisk-quotient.ckpt").c_str(), 0600), 0);
  run_result run = run_program("/usr/bin/timeout", {"60", TALLISK_BIN, "--checkpoint", folder.path.string(), count});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("tallisk-quotient.ckpt is not this user's own file; it is not taken"), std::string::npos)
      << run.err;
  EXPECT_EQ(mask_time(run.out), mask_time(run_program(TALLISK_BIN, {count}).out));
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  fs::remove(target);
}

// The file with its header's first integer said to have 2^61 more limbs,
// and both its hashes made right again: a piece whose sizes are wrong, not
// its bytes.
void claim_more_limbs(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::size_t end = all.find("\n\n") + 2, check = all.rfind("\ncheck ", end) + 1;
  std::string body = all.substr(0, check);
  std::size_t z = body.find("\nz ") + 1, eol = body.find('\n', z);
  int sign = 0;
  unsigned long long limbs = 0;
  ASSERT_EQ(std::sscanf(body.c_str() + z, "z %d %llu", &sign, &limbs), 2);
  body.replace(z, eol - z, "z " + std::to_string(sign) + " " + std::to_string(limbs + (1ULL << 61)));
  std::string rest = body + "check " + tallisk::sha256_hex(body) + "\n\n" +
                     all.substr(end, all.size() - end - tallisk::sha256_stream::digest_bytes);
  tallisk::sha256_stream hash;
  hash.add(rest.data(), rest.size());
  std::uint8_t digest[tallisk::sha256_stream::digest_bytes];
  hash.digest(digest);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << rest << std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

TEST(Checkpoint, PieceWithImpossibleSizesIsDamaged) {
  // Its byte count wraps around to the file's real size; the run must not
  // allocate or divide by what it claims.
  for (const char *piece : {"series", "range"}) {
    SCOPED_TRACE(piece);
    scratch_folder folder;
    std::vector<std::string> args = {"--checkpoint", folder.path.string(), count};
    ASSERT_EQ(run_until(std::string(piece) == "series" ? 31 : 2, args).status, 128 + SIGKILL);
    fs::path crafted;
    for (const auto &e : fs::directory_iterator(folder.path))
      if (e.path().extension() == ".ckpt" && e.path().filename().string().find(piece) != std::string::npos)
        crafted = e.path();
    ASSERT_FALSE(crafted.empty());
    claim_more_limbs(crafted);
    run_result resumed = run_until(0, args);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(mask_time(resumed.out), mask_time(run_program(TALLISK_BIN, {count}).out));
    EXPECT_EQ(past_resume_line(resumed.err),
              "tallisk: checkpoint file " + crafted.string() + " is damaged; its part is computed again\n");
  }
}

TEST(Checkpoint, PiecesThatCannotBeRemovedAreSaid) {
  // A folder made read-only after the run was interrupted (immutable for
  // root, whom a mode does not stop): the run takes its pieces up and is
  // right, and says that they stay.
  scratch_folder folder;
  std::vector<std::string> args = {"--checkpoint", folder.path.string(), count};
  ASSERT_EQ(run_until(34, args).status, 128 + SIGKILL);
  bool root = geteuid() == 0;
  if (root && run_program("/usr/bin/chattr", {"+i", folder.path.string()}).status != 0)
    GTEST_SKIP() << "chattr +i is refused here, and root may remove files from a read-only folder";
  if (!root) fs::permissions(folder.path, fs::perms::owner_read | fs::perms::owner_exec);
  run_result resumed = run_until(0, args);
  if (root) run_program("/usr/bin/chattr", {"-i", folder.path.string()});
  if (!root) fs::permissions(folder.path, fs::perms::owner_all);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(mask_time(resumed.out), mask_time(run_program(TALLISK_BIN, {count}).out));
  EXPECT_NE(resumed.err.find("tallisk: warning: cannot remove the checkpoint's "), std::string::npos) << resumed.err;
  EXPECT_GT(folder.files(), 0u);
}

TEST(Checkpoint, FullDiskEndsTheRun) {
  // A file-size limit fails the first write that passes it, as a full disk
  // would: one line, exit 1, and no temporary left behind.
  scratch_folder folder;
  std::string command = "ulimit -f 16 && exec " + std::string(TALLISK_BIN) + " --checkpoint " +
                        folder.path.string() + " " + count;
  run_result run = run_program("/bin/sh", {"-c", command});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("tallisk: cannot write the checkpoint " + folder.path.string() + "/tallisk-", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find(": File too large\n"), std::string::npos) << run.err;
  for (const auto &e : fs::directory_iterator(folder.path)) EXPECT_EQ(e.path().extension(), ".ckpt") << e.path();
}

}  // namespace
