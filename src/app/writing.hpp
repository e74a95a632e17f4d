// The number's way to standard output, for --verify: written in blocks,
// each hashed (SHA-256) as the system read it, and, where standard output is
// a regular file, read back from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallisk {

struct written_number {
  std::string sha256;     // of the bytes as the system took them ("" unhashed)
  std::int64_t at = -1;   // the file offset they start at, -1 when standard output is no regular file
};

// Writes the text to standard output after what is buffered there (a write
// error ends the run, as checked_write_error does), hashing it when `hash`
// is set.
written_number write_number(std::string_view text, bool hash);

// The SHA-256 of the `bytes` bytes of standard output's file from `at` on,
// read from the file itself; "" when it cannot be read back.
std::string read_back_sha256(std::int64_t at, std::uint64_t bytes);

// The SHA-256 of the file at `path` when it holds `bytes` bytes, read back
// from the file; "" when it cannot be read (a pipe, a device), 64 dashes
// when its size differs.
std::string file_sha256(const std::string &path, std::uint64_t bytes);

}  // namespace tallisk
