// Word arithmetic modulo primes below 2^64, shared by the products' check
// (mul/), the checks of --verify (verify/) and the exact divisions: products
// through 128 bits, powers, the reduction modulo 2^61 - c by folding, and
// the 2-adic inverse of an odd word by Newton's iteration.  Every function
// is exact for the ranges it states; none divides by zero or overflows
// there.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace tallisk {

// A product of two words.
__extension__ typedef unsigned __int128 residue_wide;

// 2^61 - 1, the products' check prime and the first of the series' primes.
constexpr std::uint64_t mersenne61 = (std::uint64_t{1} << 61) - 1;

// a b modulo p, for p > 0 (a and b any words).
constexpr std::uint64_t mulmod(std::uint64_t a, std::uint64_t b, std::uint64_t p) {
  return static_cast<std::uint64_t>(static_cast<residue_wide>(a) * b % p);
}

// a^e modulo p, for p > 1.
constexpr std::uint64_t powmod(std::uint64_t a, std::uint64_t e, std::uint64_t p) {
  std::uint64_t r = 1;
  for (a %= p; e; e >>= 1, a = mulmod(a, a, p))
    if (e & 1) r = mulmod(r, a, p);
  return r;
}

// x modulo p = 2^61 - c for 0 < c < 2^20 and x < 2^64, without a division:
// the bits above 2^61 folded back in once.  Below p for x < 2^61 + 2^61 - c.
constexpr std::uint64_t fold61(std::uint64_t x, std::uint64_t c) {
  std::uint64_t y = (x >> 61) * c + (x & mersenne61);
  return y >= (std::uint64_t{1} << 61) - c ? y - ((std::uint64_t{1} << 61) - c) : y;
}

// a b modulo p = 2^61 - c for 0 < c < 2^20 and a, b < 2^61: folded twice.
constexpr std::uint64_t mulmod61(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  residue_wide x = static_cast<residue_wide>(a) * b;
  residue_wide y = (x >> 61) * c + static_cast<std::uint64_t>(x & mersenne61);
  std::uint64_t z = static_cast<std::uint64_t>(y >> 61) * c + static_cast<std::uint64_t>(y & mersenne61);
  std::uint64_t p = (std::uint64_t{1} << 61) - c;
  return z >= p ? z - p : z;
}

// 1 / q modulo 2^w for an odd word q of w bits: from 3 q xor 2, right in
// five bits, each step of Newton's iteration doubles the bits that are right.
template <typename Word>
constexpr Word word_inverse(Word q) {
  static_assert(std::is_unsigned_v<Word>);
  Word x = static_cast<Word>((3 * q) ^ 2);
  for (int bits = 5; bits < std::numeric_limits<Word>::digits; bits *= 2) x = static_cast<Word>(x * (2 - q * x));
  return x;
}

}  // namespace tallisk
