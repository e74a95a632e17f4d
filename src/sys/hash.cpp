/*
 * Feeds bytes in parts to one nettle context; the two functions at the end each use a fresh stream
 * for a single text.
 */
#include "sys/hash.hpp"

namespace tallisk {

sha256_stream::sha256_stream() { sha256_init(&ctx); }

void sha256_stream::add(const void *bytes, std::size_t n) {
  sha256_update(&ctx, n, static_cast<const std::uint8_t *>(bytes));
}

void sha256_stream::digest(std::uint8_t (&out)[digest_bytes]) { sha256_digest(&ctx, digest_bytes, out); }

std::string sha256_stream::hex() {
  std::uint8_t bytes[digest_bytes];
  digest(bytes);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    // High half first: 0xa3 gives 'a', then '3'.
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  sha256_stream sha;
  sha.add(text.data(), text.size());
  return sha.hex();
}

std::string number_sha256(std::string_view number) {
  sha256_stream hash;
  hash.add(number.data(), number.size());
  // Added as a second part, so the number is not copied to append it.
  hash.add("\n", 1);
  return hash.hex();
}

}  // namespace tallisk
