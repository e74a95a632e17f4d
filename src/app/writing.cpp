#include "app/writing.hpp"
#include "sys/hash.hpp"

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
#include "verify/verify.hpp"

namespace tallisk {

namespace {
constexpr std::size_t block_bytes = std::size_t{1} << 16;
}  // namespace

written_number write_number(std::string_view text, bool hash) {
  written_number out;
  if (!hash) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) checked_write_error();
    checked_flush();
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
      done += static_cast<std::size_t>(put);
    }
    sha.add(block.data(), n);
  }
  out.sha256 = sha.hex();
  return out;
}

std::string read_back_sha256(std::int64_t at, std::uint64_t bytes) {
  if (at < 0) return "";
  // Standard output may be open for writing only: the file is opened anew.
  int fd = open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  sha256_stream sha;
  std::vector<char> block(block_bytes);
  std::uint64_t done = 0;
  bool whole = true;
  while (done < bytes) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, bytes - done));
    ssize_t got = pread(fd, block.data(), want, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    if (got <= 0) {
      whole = false;
      break;
    }
    sha.add(block.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  close(fd);
  // A file that is shorter than what was written: what was read differs.
  return whole ? sha.hex() : std::string(64, '-');
}

std::string file_sha256(const std::string &path, std::uint64_t bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "";
  }
  sha256_stream sha;
  std::vector<char> block(block_bytes);
  std::uint64_t done = 0;
  for (;;) {
    ssize_t got = read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    sha.add(block.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  close(fd);
  return done == bytes ? sha.hex() : std::string(64, '-');
}

}  // namespace tallisk
