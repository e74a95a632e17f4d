#include "app/writing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/failure.hpp"
#include "sys/faults.hpp"
#include "sys/files.hpp"
#include "sys/hash.hpp"

namespace tallisk {

namespace {
constexpr std::size_t block_bytes = std::size_t{1} << 16;
}  // namespace

written_number write_number(std::string_view text, bool hash) {
  written_number out;
  if (!hash) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) checked_write_error();
    checked_flush();
    files_count(0, text.size());
    return out;
  }
  checked_flush();
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) out.at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  // Each block is copied, handed to the system, and hashed after: what is
  // hashed is what the system read, whatever changed it on the way.
  sha256_stream sha;
  std::vector<char> block(std::min(block_bytes, text.size()));
  for (std::size_t at = 0; at < text.size(); at += block_bytes) {
    std::size_t n = std::min(block_bytes, text.size() - at);
    std::memcpy(block.data(), text.data() + at, n);
    fault_point(fault_place::output, block.data(), n);
    for (std::size_t done = 0; done < n;) {
      ssize_t put = write(STDOUT_FILENO, block.data() + done, n - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) checked_write_error();
      files_count(0, static_cast<std::uint64_t>(put));
      done += static_cast<std::size_t>(put);
    }
    sha.add(block.data(), n);
  }
  out.sha256 = sha.hex();
  return out;
}

namespace {

// The SHA-256 of `bytes` bytes of the file open as fd from `at` on; 64
// dashes where the file ends before them (what was read differs).
std::string range_sha256(int fd, std::int64_t at, std::uint64_t bytes) {
  sha256_stream sha;
  std::vector<char> block(block_bytes);
  for (std::uint64_t done = 0; done < bytes;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, bytes - done));
    ssize_t got = pread(fd, block.data(), want, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::string(64, '-');
    files_count(static_cast<std::uint64_t>(got), 0);
    sha.add(block.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return sha.hex();
}

}  // namespace

std::string read_back_sha256(std::int64_t at, std::uint64_t bytes) {
  if (at < 0) return "";
  // Standard output may be open for writing only: the file is opened anew.
  descriptor fd(open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC));
  return fd ? range_sha256(fd.get(), at, bytes) : "";
}

std::string file_sha256(const std::string &path, std::uint64_t bytes) {
  descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // A file longer than what was written differs as much as a shorter one.
  if (static_cast<std::uint64_t>(st.st_size) != bytes) return std::string(64, '-');
  return range_sha256(fd.get(), 0, bytes);
}

}  // namespace tallisk
