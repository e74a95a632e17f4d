// GMP's integers and floats as values that clear themselves.  They convert
// to GMP's pointer types, so the arithmetic stays GMP's own calls:
// mpz_mul(a, a, b) with a and b big_ints.  Moving one swaps its limbs into
// the new value; the old one is left empty (0), as a fresh one.
#pragma once

#include <gmp.h>

namespace tallisk {

// What the two have in common: the number, its clearing, no copies.
template <typename S, void (*clear)(S *), void (*swap)(S *, S *)>
struct gmp_number {
  S v[1];
  gmp_number() = default;  // made by the type that knows how
  ~gmp_number() { clear(v); }
  gmp_number(const gmp_number &) = delete;
  gmp_number &operator=(const gmp_number &) = delete;
  operator S *() { return v; }
  operator const S *() const { return v; }

 protected:
  void take(gmp_number &other) { swap(v, other.v); }
};

struct big_int : gmp_number<__mpz_struct, mpz_clear, mpz_swap> {
  big_int() { mpz_init(v); }
  big_int(big_int &&other) noexcept : big_int() { take(other); }
  big_int &operator=(big_int &&other) noexcept {
    take(other);
    return *this;
  }
};

struct big_float : gmp_number<__mpf_struct, mpf_clear, mpf_swap> {
  // At least `bits` of precision (GMP rounds up to whole limbs and one more).
  explicit big_float(mp_bitcnt_t bits = 64) { mpf_init2(v, bits); }
  big_float(big_float &&other) noexcept : big_float() { take(other); }
  big_float &operator=(big_float &&other) noexcept {
    take(other);
    return *this;
  }
};

// The limbs of the n at p that are in use: n less the zero limbs on top.
inline mp_size_t limbs_in_use(const mp_limb_t *p, mp_size_t n) {
  while (n > 0 && p[n - 1] == 0) n--;
  return n;
}

}  // namespace tallisk
