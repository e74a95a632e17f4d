/*
 * Keeps a run's finished numbers as one file per piece, so that a later run of the same command
 * can take them up. A file is a text header with its own hash, the raw limbs in the header's
 * order, and a binary SHA-256 of all before it. The constructor locks the folder, sorts out what
 * is there and starts a thread; load reads a piece back, while save writes a temporary file and
 * queues it for that thread, which syncs it, renames it and removes the pieces it replaces. The
 * piece sets, the queue and the failure text are shared under one mutex, and errors of the thread
 * surface at the next save or flush.
 */
#include "sys/checkpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/failure.hpp"
#include "sys/files.hpp"
#include "sys/hash.hpp"

namespace tallisk {

namespace {

// Piece root is stored as tallisk-root.ckpt and written first as tallisk-root.ckpt.tmp. The last
// suffix must stay the file suffix plus the .tmp that save appends, or the constructor would not
// find the leftovers of an interrupted write.
constexpr std::string_view file_prefix = "tallisk-";
constexpr std::string_view file_suffix = ".ckpt";
constexpr std::string_view temp_suffix = ".ckpt.tmp";
// The limbs go to and from the disk in blocks of this many bytes, each
// hashed beside its write or read.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// These pieces are hashed in full when the store opens. Of any other piece only the header is
// checked then, and its limbs when load reads them.
bool is_stage(std::string_view piece) {
  return piece == "series" || piece == "quotient" || piece == "root" || piece == "value";
}

// Bytes hashed as they are written, or as they are read.
struct hashed_file {
  // Borrowed: whoever opened the descriptor closes it.
  int fd;
  sha256_stream sha;
  explicit hashed_file(int fd_) : fd(fd_) {}
  // Writes n bytes, in steps that keep the hash close to the write: 2.5 MiB go as 1, 1 and 0.5
  // MiB. With n = 0 nothing is written and the result is true, which is how the number zero
  // passes. On failure the digest no longer describes the file and must not be used.
  bool put(const void *data, std::size_t n) {
    auto p = static_cast<const std::uint8_t *>(data);
    for (std::size_t at = 0; at < n; at += block_bytes) {
      std::size_t k = std::min(block_bytes, n - at);
      sha.add(p + at, k);
      if (!files_write_all(fd, p + at, k)) return false;
    }
    return true;
  }
  bool get(void *data, std::size_t n) {
    auto p = static_cast<std::uint8_t *>(data);
    for (std::size_t at = 0; at < n; at += block_bytes) {
      std::size_t k = std::min(block_bytes, n - at);
      if (!files_read_all(fd, p + at, k)) return false;
      sha.add(p + at, k);
    }
    return true;
  }
  void digest(std::uint8_t (&d)[sha256_stream::digest_bytes]) { sha.digest(d); }
};

// A number as the header lists it.
struct listed {
  // z for an integer, f for a float; load compares it with the kind of number the caller passes.
  char kind = 'z';
  // -1, 0 or 1, and 0 exactly when there are no limbs; read_header enforces this.
  int sign = 0;
  std::uint64_t limbs = 0;
  // Counted in limbs, as GMP's floats count it; it stays 0 for integers.
  long exponent = 0;
};

// The run field keeps its whole line with the leading word, so that it compares directly with
// header_run; the piece field holds the bare name.
struct header {
  std::string run, piece;
  ckpt_seconds seconds;
  std::vector<listed> numbers;
  std::string text;  // all of it, with the empty line that ends it
};

// Reads and checks the header at the start of fd; false when it is not one
// of ours, does not match its own hash, or lists a number longer than
// `limbs_most` (a count that no number of the run can have is a damaged
// piece, whatever its hashes say, and is never allocated).
bool read_header(int fd, header &h, std::uint64_t limbs_most) {
  // The header must fit in this buffer together with its closing empty line; otherwise it is not
  // recognised. What follows it in the buffer may be limbs, so the view below carries a length and
  // does not depend on a terminating zero.
  char buffer[4096];
  ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  std::string_view all(buffer, static_cast<std::size_t>(n));
  std::size_t end = all.find("\n\n");
  if (end == std::string_view::npos) return false;
  h.text.assign(all.substr(0, end + 2));
  std::string_view text(h.text);
  std::size_t check_at = text.rfind("\ncheck ");
  if (check_at == std::string_view::npos) return false;
  // The body keeps the newline before the check line, because save hashed the text up to and
  // including it. The 7 is the length of that newline, the word check and the space.
  std::string_view body = text.substr(0, check_at + 1);
  std::string_view check = text.substr(check_at + 7, end - check_at - 7);
  if (check != sha256_hex(body)) return false;
  // Line by line.
  std::size_t at = 0;
  int line = 0;
  while (at < body.size()) {
    // The body ends in a newline, so each line has an end to find.
    std::size_t eol = body.find('\n', at);
    std::string l(body.substr(at, eol - at));
    at = eol + 1;
    if (line == 0) {
      if (l != "tallisk checkpoint " + std::to_string(ckpt_version)) return false;
    } else if (line == 1) {
      if (l.rfind("run ", 0) != 0) return false;
      h.run = l;
    } else if (line == 2) {
      if (l.rfind("piece ", 0) != 0) return false;
      h.piece = l.substr(6);
    } else if (line == 3) {
      if (std::sscanf(l.c_str(), "seconds %lf %lf", &h.seconds.own, &h.seconds.before) != 2) return false;
      // Written as a negated conjunction so that a NaN, for which every comparison is false, is
      // refused too.
      if (!(h.seconds.own >= 0 && h.seconds.own < 1e12 && h.seconds.before >= 0 && h.seconds.before < 1e12))
        return false;
    } else {
      listed x;
      x.kind = l.empty() ? '?' : l[0];
      if (x.kind == 'z') {
        if (std::sscanf(l.c_str(), "z %d %" SCNu64, &x.sign, &x.limbs) != 2) return false;
      } else if (x.kind == 'f') {
        if (std::sscanf(l.c_str(), "f %d %" SCNu64 " %ld", &x.sign, &x.limbs, &x.exponent) != 3) return false;
      } else {
        return false;
      }
      // load multiplies sign by limb count to get GMP's signed size, so a zero sign with limbs, or
      // the reverse, would give a number that does not match its own listing.
      if (x.sign < -1 || x.sign > 1 || (x.sign == 0) != (x.limbs == 0)) return false;
      if (x.limbs > limbs_most || static_cast<std::uint64_t>(x.exponent < 0 ? -x.exponent : x.exponent) > limbs_most)
        return false;
      h.numbers.push_back(x);
    }
    line++;
  }
  // The four fixed lines must be there; a header that lists no numbers is accepted, and load
  // compares the count with what it was asked for.
  return line >= 4;
}

// The bytes a file with this header has.
std::uint64_t file_bytes(const header &h) {
  // With 8-byte limbs, a header of 200 bytes and numbers of 3 and 5 limbs, this is 200 + 32 + 64 =
  // 296.
  std::uint64_t n = h.text.size() + sha256_stream::digest_bytes;
  for (const listed &x : h.numbers) n += x.limbs * sizeof(mp_limb_t);
  return n;
}

// Whether the file's end holds the hash of all before it.
bool whole_file_sound(int fd, const header &h) {
  struct stat st;
  // The exact size is compared before the costly hashing. It also guarantees that the subtraction
  // of the digest's length below cannot wrap.
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file_bytes(h)) return false;
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  hashed_file in(fd);
  // One block is reused throughout, so checking a file takes the same memory however long its
  // numbers are.
  std::vector<std::uint8_t> block(block_bytes);
  std::uint64_t left = static_cast<std::uint64_t>(st.st_size) - sha256_stream::digest_bytes;
  while (left > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_bytes));
    if (!in.get(block.data(), k)) return false;
    left -= k;
  }
  // The first is computed from the file's content, the second is the one stored at its end.
  std::uint8_t want[sha256_stream::digest_bytes], got[sha256_stream::digest_bytes];
  in.digest(want);
  return files_read_all(fd, got, sizeof got) && std::memcmp(want, got, sizeof got) == 0;
}

bool parse_range(std::string_view piece, std::uint32_t &a, std::uint32_t &b) {
  unsigned long x, y;
  int used = 0;
  std::string s(piece);
  // The %n is not counted in sscanf's result, so two conversions mean success; comparing it with
  // the length refuses trailing text. For range-0-8x it gives 9 while the name has 10 characters.
  // On failure a and b are left as they were.
  if (std::sscanf(s.c_str(), "range-%lu-%lu%n", &x, &y, &used) != 2 || used != static_cast<int>(s.size())) return false;
  a = static_cast<std::uint32_t>(x);
  b = static_cast<std::uint32_t>(y);
  return true;
}

}  // namespace

// The form that parse_range takes apart: 0 and 8 give range-0-8.
std::string ckpt_store::range_piece(std::uint32_t a, std::uint32_t b) {
  return "range-" + std::to_string(a) + "-" + std::to_string(b);
}

std::string ckpt_store::path(const std::string &piece) const {
  return folder + "/" + std::string(file_prefix) + piece + std::string(file_suffix);
}

// The order matters: the folder is locked before the scan, since the scan deletes temporary files
// that could belong to a run still writing them, and the thread starts last, when the sets it
// shares are filled and no later step can throw.
ckpt_store::ckpt_store(const std::string &dir, const ckpt_run &run) : folder(dir) {
  // No number of the run is longer: the series' numbers take under three
  // limbs a term (a term's factors are below 2^142 up to the largest
  // count), the floats the precision's limbs.
  limbs_most = 4 * static_cast<std::uint64_t>(std::max<std::int64_t>(run.terms, 0)) + run.bits / GMP_NUMB_BITS + 64;
  // What must agree for a saved number to be usable: digits, terms, precision, limb size and
  // engine. The line is compared as text, so a change to its layout makes existing files count as
  // another run's.
  header_run = "run " + std::to_string(run.digits) + " " + std::to_string(run.terms) + " " +
               std::to_string(run.bits) + " " + std::to_string(GMP_NUMB_BITS) + " " + run.engine;
  // An existing folder is fine; the open below fails if the name is not a folder.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    throw run_error("tallisk: cannot make the checkpoint folder " + dir + ": " + std::strerror(errno));
  folder_fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) throw run_error("tallisk: cannot open the checkpoint folder " + dir + ": " + std::strerror(errno));
  // One run at a time in a folder: the lock goes with the process.
  if (flock(folder_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    std::string reason = errno == EWOULDBLOCK ? "another tallisk run is using it" : std::strerror(errno);
    throw run_error("tallisk: cannot use the checkpoint folder " + dir + ": " + reason);
  }
  // closedir closes the descriptor it was given, so it gets a duplicate: folder_fd stays open for
  // the unlinks and syncs to come. The lock belongs to the open file that both share, and closing
  // the duplicate does not release it.
  int listing = ::dup(folder_fd.get());
  DIR *d = listing < 0 ? nullptr : fdopendir(listing);
  if (d == nullptr) {
    std::string reason = std::strerror(errno);
    if (listing >= 0) ::close(listing);
    throw run_error("tallisk: cannot read the checkpoint folder " + dir + ": " + reason);
  }
  std::string other;
  while (dirent *e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, file_prefix.size()) != file_prefix) continue;
    if (ends_with(name, temp_suffix)) {
      // A write that was interrupted.
      unlinkat(folder_fd.get(), e->d_name, 0);
      continue;
    }
    if (!ends_with(name, file_suffix)) continue;
    // The name between prefix and suffix: tallisk-root.ckpt has 17 characters, less 8 and 5 leaves
    // root. The two cannot overlap, as one ends in a hyphen and the other starts with a dot.
    std::string piece(name.substr(file_prefix.size(), name.size() - file_prefix.size() - file_suffix.size()));
    // Opened without waiting, so that a pipe planted under a piece's name
    // cannot hold the run before its type is seen.
    descriptor file(::openat(folder_fd.get(), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    int fd = file.get();
    // In a folder that others may write, a piece that another user made
    // (or a link, a pipe) could hold anything that hashes right: it is not
    // taken.
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode))) {
      std::fprintf(stderr, "tallisk: checkpoint file %s is not this user's own file; it is not taken\n",
                   path(piece).c_str());
      continue;
    }
    header h;
    // The name inside the header must match the file's name, so a file renamed to another piece's
    // name is not taken for that piece.
    bool sound = fd >= 0 && read_header(fd, h, limbs_most) && h.piece == piece;
    if (sound && h.run != header_run) {
      // Only remembered here; the exception waits until the listing is closed.
      other = h.run;
      continue;
    }
    if (sound && is_stage(piece)) sound = whole_file_sound(fd, h);
    file.reset();
    if (!sound) {
      std::fprintf(stderr, "tallisk: checkpoint file %s is damaged; its part is computed again\n", path(piece).c_str());
      unlinkat(folder_fd.get(), e->d_name, 0);
      continue;
    }
    present.insert(piece);
    if (is_stage(piece)) checked.insert(piece);
  }
  closedir(d);
  if (!other.empty()) {
    // "run <digits> <terms> <bits> <limb bits> <engine>"
    unsigned long long digits = 0;
    std::sscanf(other.c_str(), "run %llu", &digits);
    // The search starts after the leading word and finds the space behind the digits: from "run
    // 1000 71 3400 64 gmp" it leaves "71 3400 64 gmp".
    throw run_error("tallisk: the checkpoint folder " + dir + " holds a checkpoint of another run (" +
                    std::to_string(digits) + " digits, " + other.substr(other.find(' ', 4) + 1) +
                    "): run that command to finish it, or remove its tallisk-*.ckpt files, or choose another folder");
  }
  // From here the two sets part: save adds to pieces but not to present, so has and load answer
  // for files found at the start, while pieces also names those of this run that finish must
  // remove.
  pieces = present;
  found_.assign(present.begin(), present.end());
  kept_.store(static_cast<int>(present.size()));
  try {
    settler = std::thread([this] { settle(); });
  } catch (const std::system_error &e) {
    throw checked_thread_error(e);
  }
}

// Saves already queued are still put in place, since settle returns only once its queue is empty.
ckpt_store::~ckpt_store() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_all();
  if (settler.joinable()) settler.join();
}

bool ckpt_store::has(const std::string &piece) {
  std::lock_guard<std::mutex> hold(lock);
  return present.count(piece) != 0;
}

bool ckpt_store::has_checked(const std::string &piece) {
  std::lock_guard<std::mutex> hold(lock);
  return checked.count(piece) != 0;
}

// Reads a piece into the caller's numbers, given in the order in which they were saved. Integers
// grow as needed, but floats must already have their precision. On false the part is to be
// computed: some numbers may have been overwritten or set to zero by then.
bool ckpt_store::load(const std::string &piece, const std::vector<ckpt_number> &numbers, ckpt_seconds &seconds) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (present.count(piece) == 0) return false;
  }
  std::string file = path(piece);
  descriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  int fd = opened.get();
  struct stat st;
  header h;
  bool sound = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
               read_header(fd, h, limbs_most) && h.piece == piece && h.run == header_run &&
               h.numbers.size() == numbers.size();
  for (std::size_t i = 0; sound && i < numbers.size(); i++) {
    const listed &x = h.numbers[i];
    bool is_float = numbers[i].f != nullptr;
    if (x.kind != (is_float ? 'f' : 'z')) sound = false;
    // GMP gives a float room for its precision plus one limb, and nothing here enlarges it, so a
    // longer mantissa would be written past its end.
    if (is_float && x.limbs > static_cast<std::uint64_t>(numbers[i].f->_mp_prec) + 1) sound = false;
  }
  if (sound) {
    // Checked before the limbs are read, so a header that lists more than the file holds does not
    // lead to an allocation.
    sound = static_cast<std::uint64_t>(st.st_size) == file_bytes(h) &&
            lseek(fd, 0, SEEK_SET) == 0;
  }
  if (sound) {
    hashed_file in(fd);
    // The header is read again because the digest at the end covers the file from its first byte.
    sound = in.get(h.text.data(), h.text.size());
    for (std::size_t i = 0; sound && i < numbers.size(); i++) {
      const listed &x = h.numbers[i];
      auto n = static_cast<mp_size_t>(x.limbs);
      if (mpz_ptr z = numbers[i].z) {
        // Zero has no limbs, but the room asked of GMP must be at least one.
        mp_limb_t *d = mpz_limbs_write(z, std::max<mp_size_t>(n, 1));
        sound = in.get(d, x.limbs * sizeof(mp_limb_t));
        // A negative count makes the number negative. After a failed read the integer is closed as
        // zero, so that it stays a valid GMP number.
        mpz_limbs_finish(z, sound ? x.sign * n : 0);
      } else {
        mpf_ptr f = numbers[i].f;
        sound = in.get(f->_mp_d, x.limbs * sizeof(mp_limb_t));
        f->_mp_size = sound ? static_cast<int>(x.sign * n) : 0;
        f->_mp_exp = sound ? x.exponent : 0;
      }
    }
    std::uint8_t want[sha256_stream::digest_bytes], got[sha256_stream::digest_bytes];
    in.digest(want);
    sound = sound && files_read_all(fd, got, sizeof got) && std::memcmp(want, got, sizeof got) == 0;
  }
  opened.reset();
  if (!sound) {
    // A piece hashed in full at the start ends in an exception, while another one falls back to
    // being computed. The mutex must not be held here, as has_checked and remove_piece lock it
    // themselves.
    if (has_checked(piece))
      throw run_error("tallisk: checkpoint file " + file + " changed during the run; remove it and run again");
    std::fprintf(stderr, "tallisk: checkpoint file %s is damaged; its part is computed again\n", file.c_str());
    remove_piece(piece);
    return false;
  }
  seconds = h.seconds;
  std::lock_guard<std::mutex> hold(lock);
  resumed.push_back(piece);
  std::uint32_t a, b;
  // The time a range took is noted for loaded_inside; the names of stages do not parse and are
  // skipped.
  if (parse_range(piece, a, b)) loaded[{a, b}] = h.seconds.own;
  return true;
}

// Writes the numbers on the caller's thread and leaves syncing and renaming to settle. On return
// the numbers have been written out and may change, but the piece is not yet sure to survive a
// crash; flush waits for that. The pieces in replaces go only after this one has its name.
void ckpt_store::save(const std::string &piece, const std::vector<ckpt_number> &numbers, ckpt_seconds seconds,
                      const std::vector<std::string> &replaces) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!failure.empty()) throw run_error(failure);
  }
  char line[128];
  // read_header tells these lines apart by position, so their order is part of the format.
  std::string text = "tallisk checkpoint " + std::to_string(ckpt_version) + "\n" + header_run + "\npiece " + piece + "\n";
  std::snprintf(line, sizeof line, "seconds %.6f %.6f\n", seconds.own, seconds.before);
  text += line;
  for (const ckpt_number &x : numbers) {
    if (x.z) {
      // A negative integer of three limbs is listed as "z -1 3".
      std::snprintf(line, sizeof line, "z %d %zu\n", mpz_sgn(x.z), mpz_size(x.z));
    } else {
      int size = x.f->_mp_size;
      std::snprintf(line, sizeof line, "f %d %d %ld\n", size > 0 ? 1 : size < 0 ? -1 : 0, std::abs(size),
                    static_cast<long>(size == 0 ? 0 : x.f->_mp_exp));
    }
    text += line;
  }
  // The hash covers everything up to here, including the last newline; the empty line marks where
  // the limbs begin.
  text += "check " + sha256_hex(text) + "\n\n";

  std::string file = path(piece);
  std::string temporary = file + ".tmp";
  // A new file of its own, never through a link that someone left there.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // A leftover with this name is removed and the exclusive creation tried once more.
  if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0)
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw run_error("tallisk: cannot write the checkpoint " + temporary + ": " + std::strerror(errno));
  hashed_file out(fd);
  bool ok = out.put(text.data(), text.size());
  std::uint64_t bytes = text.size() + sha256_stream::digest_bytes;
  for (const ckpt_number &x : numbers) {
    if (!ok) break;
    const mp_limb_t *d = x.z ? mpz_limbs_read(x.z) : x.f->_mp_d;
    std::size_t n = x.z ? mpz_size(x.z) : static_cast<std::size_t>(std::abs(x.f->_mp_size));
    ok = out.put(d, n * sizeof(mp_limb_t));
    bytes += n * sizeof(mp_limb_t);
  }
  std::uint8_t d[sha256_stream::digest_bytes];
  out.digest(d);
  // Written past the hashing, since the digest does not cover itself.
  ok = ok && files_write_all(fd, d, sizeof d);
  if (!ok) {
    // Taken before close and unlink, which may change errno.
    std::string reason = std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    throw run_error("tallisk: cannot write the checkpoint " + temporary + ": " + reason);
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    bytes_written += bytes;
    // Named before the rename, so that ranges_inside can already list it for a larger range that
    // replaces it.
    pieces.insert(piece);
    // The open descriptor passes to settle, which syncs and closes it.
    queue.push_back({temporary, file, fd, replaces});
  }
  wake.notify_all();
}

// The body of the one background thread. It takes jobs in the order of their saves and drops the
// mutex during the disk work, so that other threads can go on saving meanwhile.
void ckpt_store::settle() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    wake.wait(hold, [&] { return stopping || !queue.empty(); });
    // An empty queue after the wait means that the store is stopping.
    if (queue.empty()) return;
    job j = std::move(queue.front());
    queue.erase(queue.begin());
    // The job has left the queue but is not done; without this flag flush would return too early.
    busy = true;
    hold.unlock();
    // On disk before it takes the name, and the name on disk before what
    // it replaces goes.
    std::string reason;
    if (fsync(j.fd) != 0) reason = std::strerror(errno);
    if (::close(j.fd) != 0 && reason.empty()) reason = std::strerror(errno);
    if (reason.empty() && std::rename(j.temporary.c_str(), j.file.c_str()) != 0) reason = std::strerror(errno);
    // A file system that cannot sync a folder (EINVAL) still renames.
    if (reason.empty() && fsync(folder_fd.get()) != 0 && errno != EINVAL) reason = std::strerror(errno);
    if (reason.empty())
      for (const std::string &old : j.replaces) {
        std::string name = std::string(file_prefix) + old + std::string(file_suffix);
        unlinkat(folder_fd.get(), name.c_str(), 0);
      }
    else
      ::unlink(j.temporary.c_str());
    hold.lock();
    busy = false;
    if (!reason.empty()) {
      // The first failure is the one reported. The pieces this job would have replaced keep their
      // files.
      if (failure.empty()) failure = "tallisk: cannot write the checkpoint " + j.file + ": " + reason;
    } else {
      // A range that replaces its two halves adds one and takes away two. The count falls only for
      // names still in the set, so a piece already removed is not subtracted twice.
      kept_.fetch_add(1);
      for (const std::string &old : j.replaces) {
        // Those it replaces were renamed before it (the queue keeps the order).
        if (pieces.erase(old)) kept_.fetch_sub(1);
        present.erase(old);
      }
      pieces_written++;
      if (tallisk_checkpoint_hook) {
        int saved = pieces_written;
        // The hook runs without the mutex, so it does not hold up saves; the count was copied
        // while it was still guarded.
        hold.unlock();
        tallisk_checkpoint_hook(saved);
        hold.lock();
      }
    }
    if (queue.empty()) idle.notify_all();
  }
}

// Waits until the queued pieces are dealt with, then throws if any of them failed.
void ckpt_store::flush() {
  std::unique_lock<std::mutex> hold(lock);
  idle.wait(hold, [&] { return queue.empty() && !busy; });
  if (!failure.empty()) throw run_error(failure);
}

int ckpt_store::remove_piece(const std::string &piece) {
  std::string name = std::string(file_prefix) + piece + std::string(file_suffix);
  // A file that is already gone counts as removed. Otherwise the error number is returned, and the
  // name is forgotten all the same, so this run does not load the piece again.
  int error = unlinkat(folder_fd.get(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  std::lock_guard<std::mutex> hold(lock);
  if (error == 0 && pieces.erase(piece)) kept_.fetch_sub(1);
  else pieces.erase(piece);
  present.erase(piece);
  return error;
}

void ckpt_store::finish() {
  // A piece still in the queue would otherwise be renamed into place after the removal.
  flush();
  std::set<std::string> all;
  {
    std::lock_guard<std::mutex> hold(lock);
    // A copy, because remove_piece locks the mutex and erases from the set.
    all = pieces;
  }
  // The run is right whatever happens here; pieces that stay (a folder
  // made read-only since) are said, since a later run of the same command
  // would take them up instead of computing.
  int left = 0, error = 0;
  for (const std::string &piece : all)
    if (int e = remove_piece(piece)) left++, error = e;
  fsync(folder_fd.get());
  if (left > 0)
    std::fprintf(stderr, "tallisk: warning: cannot remove the checkpoint's %d piece%s from %s (%s); they are left there\n",
                 left, left == 1 ? "" : "s", folder.c_str(), std::strerror(error));
}

// The ranges strictly within (a, b], including those still queued: for 0 and 16 this gives
// range-0-8 and range-8-16 but not range-0-16 itself.
std::vector<std::string> ckpt_store::ranges_inside(std::uint32_t a, std::uint32_t b) {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> inside;
  for (const std::string &piece : pieces) {
    std::uint32_t x, y;
    if (parse_range(piece, x, y) && x >= a && y <= b && (x != a || y != b)) inside.push_back(piece);
  }
  return inside;
}

// The seconds spent on the ranges read back within (a, b], here with the range itself included: 2
// for (0, 8] and 3 for (8, 16] give 5 for (0, 16].
double ckpt_store::loaded_inside(std::uint32_t a, std::uint32_t b) {
  std::lock_guard<std::mutex> hold(lock);
  double s = 0;
  for (const auto &[range, seconds] : loaded)
    if (range.first >= a && range.second <= b) s += seconds;
  return s;
}

}  // namespace tallisk
