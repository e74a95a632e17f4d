// GMP's integers and floats as values that clear themselves.  They convert
// to GMP's pointer types, so the arithmetic stays GMP's own calls:
// mpz_mul(a, a, b) with a and b big_ints.  Moving one swaps its limbs into
// the new value; the old one is left empty (0), as a fresh one.
#pragma once

#include <gmp.h>

namespace tallisk {

struct big_int {
  mpz_t z;
  big_int() { mpz_init(z); }
  ~big_int() { mpz_clear(z); }
  big_int(const big_int &) = delete;
  big_int &operator=(const big_int &) = delete;
  big_int(big_int &&other) noexcept {
    mpz_init(z);
    mpz_swap(z, other.z);
  }
  big_int &operator=(big_int &&other) noexcept {
    mpz_swap(z, other.z);
    return *this;
  }
  operator mpz_ptr() { return z; }
  operator mpz_srcptr() const { return z; }
};

struct big_float {
  mpf_t f;
  // At least `bits` of precision (GMP rounds up to whole limbs and one more).
  explicit big_float(mp_bitcnt_t bits = 64) { mpf_init2(f, bits); }
  ~big_float() { mpf_clear(f); }
  big_float(const big_float &) = delete;
  big_float &operator=(const big_float &) = delete;
  big_float(big_float &&other) noexcept {
    mpf_init2(f, 64);
    mpf_swap(f, other.f);
  }
  big_float &operator=(big_float &&other) noexcept {
    mpf_swap(f, other.f);
    return *this;
  }
  operator mpf_ptr() { return f; }
  operator mpf_srcptr() const { return f; }
};

}  // namespace tallisk
