#include "output.hpp"

#include <cstring>

namespace tallisk {

std::string out_gmp_form(const mpf_t x, std::uint64_t n) {
  // mpf_get_str delivers no more digits than the float's precision carries:
  // a copy 64 bits wider makes room for the guard digits.
  mpf_t wide;
  mpf_init2(wide, mpf_get_prec(x) + 64);
  mpf_set(wide, x);
  mp_exp_t exponent;
  char *text = mpf_get_str(nullptr, &exponent, 10, n + out_guard_digits, wide);
  mpf_clear(wide);
  std::size_t text_size = std::strlen(text) + 1;

  char *digits = text;
  bool negative = *digits == '-';
  if (negative) digits++;
  std::size_t len = std::strlen(digits);  // trailing zeros are already dropped
  if (len > n) {
    bool up = digits[n] >= '5';
    len = n;
    if (up) {
      std::size_t i = n;
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      if (i == 0) {  // all nines: 0.99..9 rounds to 0.1 of the next power
        digits[0] = '1';
        exponent++;
      } else {
        digits[i - 1]++;
      }
    }
  }
  while (len > 0 && digits[len - 1] == '0') len--;

  std::string out(negative ? "-0." : "0.");
  out.append(digits, len);
  out += 'e';
  out += std::to_string(exponent);
  if (len == 0) out.assign(1, '0');

  void (*release)(void *, std::size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(text, text_size);
  return out;
}

}  // namespace tallisk
