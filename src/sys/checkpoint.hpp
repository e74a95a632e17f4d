// The checkpoints of --checkpoint DIR: a run's state saved at its natural
// points, and taken up again when the same command runs again.
//
// The pieces, each a file "tallisk-<piece>.ckpt" in DIR:
//   range-A-B   P, Q (and G when its parent needs it) of the terms (A, B], a
//               finished range of the series' top levels (with threads, each
//               thread's subtree among them); a range's file replaces those
//               of the ranges inside it
//   series      P and Q of the whole series; it replaces every range
//   quotient    the division's result
//   root        sqrt(640320)
//   value       pi, before the conversion to decimal
//
// A file is written whole or not at all: into "<name>.tmp", synced, renamed,
// then the folder synced.  The writes happen on the computing thread (the
// numbers change soon after); the syncs and renames on a thread of the
// store's own, so that the run does not wait for the disk.
//
// A file's header says what it belongs to: the format's version, the digit
// count, the plan's terms and precision, the engine and the limb.  A folder
// that holds a piece of another run is refused before the run starts (exit
// 1): it is somebody's work, and a different command was probably meant.
// The header carries its own SHA-256, the whole file another at its end.
// The stage files (series, quotient, root, value) are checked whole when the
// folder is opened, the ranges when they are read; a damaged file is said on
// stderr, removed, and its part computed again.
//
// The format, shared by every piece: text lines
//   tallisk checkpoint 1
//   run <digits> <terms> <bits> <limb bits> <engine>
//   piece <name>
//   seconds <own> <before>
//   z <sign> <limbs>              an integer, once per number
//   f <sign> <limbs> <exponent>   a float: GMP's limbs and exponent
//   check <SHA-256 of the lines above>
// an empty line, the numbers' limbs in order (native order, least
// significant first), and the SHA-256 of all that came before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmp.h>

#include "sys/files.hpp"
#include "sys/numbers.hpp"

extern "C" void tallisk_checkpoint_hook(int saved) __attribute__((weak));

namespace tallisk {

constexpr int ckpt_version = 1;

// What a checkpoint belongs to.
struct ckpt_run {
  std::uint64_t digits = 0;
  std::int64_t terms = 0;
  std::uint64_t bits = 0;
  std::string engine;
};

// One number of a piece: an integer or a float.  A float to be read must
// have been made with the precision it was saved at.
struct ckpt_number {
  mpz_ptr z = nullptr;
  mpf_ptr f = nullptr;
  ckpt_number(mpz_ptr x) : z(x) {}
  ckpt_number(mpf_ptr x) : f(x) {}
  ckpt_number(big_int &x) : z(x) {}
  ckpt_number(big_float &x) : f(x) {}
};

// The seconds of work a piece holds: its own, and those of the pieces before
// it that it makes unnecessary (the series for the quotient, and so on).
struct ckpt_seconds {
  double own = 0, before = 0;
};

class ckpt_store {
 public:
  // Opens DIR, making it when it is missing, removes the temporaries of an
  // interrupted write, and reads what is there.  Throws run_error when the
  // folder cannot be used or holds a piece of another run.
  ckpt_store(const std::string &dir, const ckpt_run &run);
  ~ckpt_store();
  ckpt_store(const ckpt_store &) = delete;
  ckpt_store &operator=(const ckpt_store &) = delete;

  // Whether a piece is there, its header sound (stage pieces: whole).
  bool has(const std::string &piece);
  // Reads a piece into `numbers` (integers of any size, floats of the
  // saved precision).  False when it is missing, or damaged (said on
  // stderr and removed); a stage piece, checked whole at the start, that
  // fails now throws run_error.
  bool load(const std::string &piece, const std::vector<ckpt_number> &numbers, ckpt_seconds &seconds);
  // Writes a piece; its file replaces `replaces` (pieces it makes
  // unnecessary) once it is safely on disk.  Throws run_error when it
  // cannot be written.
  void save(const std::string &piece, const std::vector<ckpt_number> &numbers, ckpt_seconds seconds,
            const std::vector<std::string> &replaces = {});
  // The ranges saved inside (a, b), which a save of (a, b) replaces, and
  // the seconds of the ranges loaded there during this run.
  std::vector<std::string> ranges_inside(std::uint32_t a, std::uint32_t b);
  double loaded_inside(std::uint32_t a, std::uint32_t b);
  // The run is finished: waits for the disk, then removes every piece of
  // it (pieces that cannot be removed are said in one line on stderr).
  // Throws run_error when a save had failed.
  void finish();
  // Waits until every save is on disk; throws run_error when one failed.
  void flush();

  static std::string range_piece(std::uint32_t a, std::uint32_t b);

  const std::string &dir() const { return folder; }
  // The sound pieces found when the folder was opened, in name order.
  const std::vector<std::string> &found() const { return found_; }
  // How many of the run's pieces are on disk now, renamed into place: an
  // atomic that a signal handler may read.
  const std::atomic<int> &kept() const { return kept_; }
  // What this run took up again, and what it wrote.
  std::vector<std::string> resumed;  // the pieces read, in order
  double seconds_saved = 0;          // the work they hold
  std::uint64_t bytes_written = 0;
  int pieces_written = 0;

 private:
  struct job {
    std::string temporary, file;
    int fd;
    std::vector<std::string> replaces;
  };
  void settle();  // the thread that syncs and renames
  int remove_piece(const std::string &piece);  // 0, or why the file stays
  bool has_checked(const std::string &piece);
  std::string path(const std::string &piece) const;

  std::string folder;
  std::string header_run;  // the "run" line this run writes
  std::uint64_t limbs_most = 0;  // the longest number a piece of this run may hold
  descriptor folder_fd;
  std::mutex lock;
  std::condition_variable wake, idle;
  std::set<std::string> present;   // sound pieces found on disk at the start
  std::set<std::string> checked;   // those of them read whole at the start
  std::set<std::string> pieces;    // this run's pieces on disk, or on their way
  std::vector<std::string> found_;
  std::atomic<int> kept_{0};
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> loaded;  // ranges read
  std::vector<job> queue;
  bool busy = false, stopping = false;
  std::string failure;
  std::thread settler;
};

}  // namespace tallisk
