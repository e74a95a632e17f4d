// SHA-256 (nettle's), for the number's hash, the checks' known hashes and
// the checkpoints' pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nettle/sha2.h>

namespace tallisk {

// A hash of bytes given in parts.
class sha256_stream {
 public:
  static constexpr std::size_t digest_bytes = SHA256_DIGEST_SIZE;
  sha256_stream();
  void add(const void *bytes, std::size_t n);
  // The digest, in lower-case hexadecimal or as its bytes; either ends the
  // stream (it starts again empty).
  std::string hex();
  void digest(std::uint8_t (&out)[digest_bytes]);

 private:
  sha256_ctx ctx;
};

// The SHA-256 of a text, in lower-case hexadecimal.
std::string sha256_hex(std::string_view text);

// The number's SHA-256, the one hash of it that the results file, --verify's
// known hashes and the README give: that of its line as written, the number
// (given here without it) and a newline.  `tallisk N | tail -n 1 |
// sha256sum` prints it, and so does `sha256sum FILE` after -o FILE.
std::string number_sha256(std::string_view number);

}  // namespace tallisk
