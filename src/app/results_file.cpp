#include "app/results_file.hpp"

#include "sys/failure.hpp"
#include "sys/files.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallisk {

namespace {

// The named temporary that a signal must not leave behind: written by the
// one results file of the run, read by the signal handler.  A signal
// handler can reach nothing else.
struct pending_temp {
  volatile sig_atomic_t armed = 0;
  int folder = -1;
  char name[NAME_MAX + 1] = {};
};
pending_temp pending;

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// Also the run's last rites (sys/failure.hpp): an end by the out-of-memory exit
// or a failed check leaves no temporary either.
void remove_pending_now() {
  if (pending.armed) unlinkat(pending.folder, pending.name, 0);
  pending.armed = 0;
}

extern "C" void remove_pending_temp(int sig) {
  remove_pending_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void arm(int folder, const std::string &name) {
  pending.folder = folder;
  std::memcpy(pending.name, name.c_str(), name.size() + 1);
  pending.armed = 1;
  checked_set_last_rites(remove_pending_now);
  for (int sig : ending_signals) {
    struct sigaction now {}, before {};
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    // A handler of the program's own (an interrupted checkpoint run's) runs
    // the last rites itself.
    if (before.sa_handler != SIG_DFL && before.sa_handler != remove_pending_temp) continue;
    now.sa_handler = remove_pending_temp;
    sigemptyset(&now.sa_mask);
    sigaction(sig, &now, nullptr);
  }
}

void disarm() { pending.armed = 0; }

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file `st` is this process's descriptor `fd`.
bool is_descriptor(const struct stat &st, int fd) {
  struct stat other;
  return fstat(fd, &other) == 0 && same_file(st, other);
}

bool fail(std::string &reason, int error) {
  reason = std::strerror(error);
  return false;
}

// A name for a temporary that no other file in the folder has yet.
std::string temp_name(const std::string &suffix) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string name = ".tallisk-";
  for (int i = 0; i < 10; i++) name += letters[random() % (sizeof letters - 1)];
  return name + suffix;
}

// The folder of `path` and the name in it; an empty name when the path ends
// in a slash.
void split(const std::string &path, std::string &folder, std::string &name) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

}  // namespace

results_file::~results_file() { discard(); }

void results_file::discard() {
  if (!temp_.empty()) {
    unlinkat(folder_, temp_.c_str(), 0);
    temp_.clear();
  }
  disarm();
  if (fd_ >= 0) close(fd_);
  if (folder_ >= 0) close(folder_);
  fd_ = folder_ = -1;
  kind_ = target::none;
}

bool results_file::open(const std::string &path, std::string &reason) {
  discard();
  if (path == "-") {
    kind_ = target::err;
    return true;
  }
  static const char changed[] = "it changed while it was being opened";
  std::string folder_path, name;
  split(path, folder_path, name);
  if (name.empty() || name == "." || name == "..") {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail(reason, errno);
    return fail(reason, S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR);
  }
  descriptor folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(reason, errno);
  struct stat entry, st, where;
  if (fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return open_replace(folder.release(), name, reason);  // a new file
    return fail(reason, errno);
  }
  bool link = S_ISLNK(entry.st_mode);
  if (link && fstat(folder.get(), &where) == 0 && (where.st_mode & S_ISVTX) && (where.st_mode & S_IWOTH) &&
      entry.st_uid != geteuid() && entry.st_uid != where.st_uid) {
    reason = "it is a link that another user made in a folder that everyone may write";
    return false;
  }
  // What the name leads to, opened without opening it for writing; then
  // everything below works on what was opened, not on the name again.
  descriptor what(openat(folder.get(), name.c_str(), O_PATH | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (!what || fstat(what.get(), &st) != 0) return fail(reason, errno);
  struct stat again;
  bool moved = link ? fstatat(folder.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
                          !same_file(again, entry) || again.st_uid != entry.st_uid
                    : !same_file(st, entry);
  if (moved) {
    reason = changed;
    return false;
  }
  if (is_descriptor(st, STDOUT_FILENO) || is_descriptor(st, STDERR_FILENO)) {
    kind_ = is_descriptor(st, STDOUT_FILENO) ? target::out : target::err;
    return true;
  }
  if (S_ISDIR(st.st_mode)) return fail(reason, EISDIR);
  if (S_ISREG(st.st_mode) && !link) {
    // In a sticky folder only the file's owner, the folder's or root may
    // rename over it.
    if (fstat(folder.get(), &where) == 0 && (where.st_mode & S_ISVTX) && geteuid() != 0 && st.st_uid != geteuid() &&
        where.st_uid != geteuid())
      return fail(reason, EPERM);
    return open_replace(folder.release(), name, reason);
  }
  if (S_ISREG(st.st_mode)) {
    // A link to a regular file: replace that file, beside it.
    char real[PATH_MAX + 1];
    std::string self = "/proc/self/fd/" + std::to_string(what.get());
    ssize_t n = readlink(self.c_str(), real, PATH_MAX);
    if (n <= 0) {
      reason = "cannot follow the link without /proc";
      return false;
    }
    std::string real_folder, real_name;
    split(std::string(real, static_cast<std::size_t>(n)), real_folder, real_name);
    descriptor there_folder(::open(real_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat there;
    if (!there_folder || fstatat(there_folder.get(), real_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(there, st)) {
      reason = changed;
      return false;
    }
    return open_replace(there_folder.release(), real_name, reason);
  }
  // A pipe, a device or a socket: written as it is.  Opened without waiting,
  // so that a pipe with no reader is refused now instead of blocking the end
  // of the run.
  int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW);
  descriptor out(openat(folder.get(), name.c_str(), flags));
  if (!out) {
    if (errno == ENXIO && S_ISFIFO(st.st_mode)) {
      reason = "it is a pipe that no process reads";
      return false;
    }
    return fail(reason, errno);
  }
  struct stat opened;
  if (fstat(out.get(), &opened) != 0 || !same_file(opened, st)) {
    reason = changed;
    return false;
  }
  fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
  fd_ = out.release();
  kind_ = target::direct;
  return true;
}

// A temporary in `folder`, made now, so that a folder that takes no file is
// found before the run.
bool results_file::open_replace(int folder, const std::string &name, std::string &reason) {
  folder_ = folder;
  name_ = name;
  kind_ = target::replace;
#if defined(O_TMPFILE)
  // No name until it is complete, and so nothing to leave behind.
  if (access("/proc/self/fd", X_OK) == 0) {
    fd_ = files_open_nameless(folder, O_WRONLY, 0666);
    if (fd_ >= 0) {
      anonymous_ = true;
      return true;
    }
    if (!files_nameless_refused(errno)) {
      int error = errno;
      discard();
      return fail(reason, error);
    }
  }
#endif
  anonymous_ = false;
  for (int attempt = 0; attempt < 100 && fd_ < 0; attempt++) {
    std::string temp = temp_name(suffix_);
    fd_ = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_ = temp;
      arm(folder, temp_);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    int error = errno;
    discard();
    return fail(reason, error);
  }
  return true;
}

bool results_file::commit(std::string_view text, std::string &reason) {
  bool ok = true;
  switch (kind_) {
    case target::none:
      return fail(reason, EBADF);
    case target::out:
    case target::err: {
      std::FILE *stream = kind_ == target::out ? stdout : stderr;
      ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
      if (!ok) reason = std::strerror(errno);
      kind_ = target::none;
      return ok;
    }
    case target::direct:
      ok = files_write_all(fd_, text.data(), text.size());
      if (!ok) reason = std::strerror(errno);
      if (close(fd_) != 0 && ok) ok = fail(reason, errno);
      fd_ = -1;
      discard();
      return ok;
    case target::replace:
      break;
  }
  if (!files_write_all(fd_, text.data(), text.size()) || fsync(fd_) != 0) {
    ok = fail(reason, errno);
  } else if (anonymous_) {
    // Give it a name for the moment of the rename.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; attempt++) {
      std::string temp = temp_name(suffix_);
      arm(folder_, temp);
      if (linkat(AT_FDCWD, self.c_str(), folder_, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = temp;
        break;
      }
      disarm();
      if (errno != EEXIST) break;
    }
    if (temp_.empty()) ok = fail(reason, errno);
  }
  if (close(fd_) != 0 && ok) ok = fail(reason, errno);
  fd_ = -1;
  if (ok && renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) ok = fail(reason, errno);
  if (ok) temp_.clear();  // it is the file now
  discard();
  return ok;
}

}  // namespace tallisk
