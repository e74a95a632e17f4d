// tallisk: pi to N decimal digits.
//
// One pass, no loop at the top: read the digit count, plan the run, sum the
// series by binary splitting into P and Q, release everything the recursion
// used, and form pi = 53360 P sqrt(640320) / (Q + 13591409 P) with the Newton
// division and square root at the final precision.  The time line covers the
// work from the summation's set-up to the finished float, not the printing.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "checked.hpp"
#include "extended.hpp"
#include "factor.hpp"
#include "host.hpp"
#include "newton.hpp"
#include "output.hpp"
#include "series.hpp"

namespace tallisk {
namespace {

constexpr std::uint64_t default_digits = 100;
// The largest count whose term count (715827882) keeps 6b - 1 in 32 bits.
constexpr std::uint64_t max_digits = 10151618677;

// Reads the digit count the way strtoul does in base 0 (decimal, 0x hex,
// leading 0 octal, blanks and a sign accepted, text without digits is 0), but
// refuses what cannot be a count: a minus sign before a non-zero value, and
// values above max_digits or beyond unsigned long.
bool read_digit_count(const char *text, std::uint64_t &digits) {
  const char *s = text;
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  bool minus = *s == '-';

  errno = 0;
  unsigned long value = std::strtoul(text, nullptr, 0);
  if (errno == ERANGE) return false;
  if (minus && value != 0) return false;
  if (value > max_digits) return false;
  digits = value;
  return true;
}

template <typename T>
void release(T *&array) {
  std::free(array);
  array = nullptr;
}

// The run for a digit count, from the plan line to the last digit.
[[noreturn]] void run(std::uint64_t digits) {
#if defined(__GLIBC__)
  // The recursion frees and re-creates numbers of the same sizes all the
  // time: keep freed blocks in the heap for reuse rather than handing them
  // back to the kernel, whose fresh pages cost a fault each.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  host_report();
  run_plan(digits);
  std::printf("#terms=%lld, depth=%lld\n", static_cast<long long>(terms),
              static_cast<long long>(depth));
  checked_flush();
  auto start = std::chrono::steady_clock::now();

  sieve_size = sieve_bound(terms);
  sieve = checked_array<sieve_entry>(sieve_size / 2);
  build_sieve(sieve_size, sieve);

  bs_create();

  if (terms <= 0) {
    // The empty range: the k = 0 term alone.
    mpz_set_ui(pstack[0], 1);
    mpz_set_ui(qstack[0], 0);
    mpz_set_ui(gstack[0], 1);
  } else {
    bs(0, static_cast<std::uint32_t>(terms), 0, 0);
  }

  // Only P and Q of slot 0 go on into the float phase.
  release(sieve);
  bs_release();

  mpf_set_default_prec(ext_precision(digits));

  // pi = 53360 P sqrt(640320) / (Q + 13591409 P), the k = 0 term added here.
  mpz_ptr p = pstack[0];
  mpz_ptr q = qstack[0];
  mpz_addmul_ui(q, p, 13591409);
  mpz_mul_ui(p, p, 53360);
  mpf_t fp, fq;
  mpf_init(fp);
  mpf_set_z(fp, p);
  mpz_clear(p);
  mpf_init(fq);
  mpf_set_z(fq, q);
  mpz_clear(q);
  release(pstack);
  release(qstack);

  mpf_init(t1);
  mpf_init(t2);
  mp_bitcnt_t scratch_bits = mpf_get_prec(t1);
  my_div(fq, fp, fq);
  my_sqrt_ui(fp, 640320);
  mpf_mul(fq, fq, fp);

  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("total   time = %6.3f\n", elapsed.count());
  checked_flush();

  std::puts("pi = ");
  {
    // In a block of its own: exit below does not unwind the stack.
    std::string number = out_gmp_form(fq, digits + 1);
    number += '\n';
    if (std::fwrite(number.data(), 1, number.size(), stdout) != number.size()) checked_write_error();
  }
  checked_flush();

  mpf_clear(fp);
  mpf_clear(fq);
  // GMP releases a float by its precision: give the scratch floats back the
  // one they were created with.
  mpf_set_prec_raw(t1, scratch_bits);
  mpf_set_prec_raw(t2, scratch_bits);
  mpf_clear(t1);
  mpf_clear(t2);
  std::exit(0);
}

}  // namespace
}  // namespace tallisk

int main(int argc, char **argv) {
  std::uint64_t digits = tallisk::default_digits;
  if (argc > 1 && !tallisk::read_digit_count(argv[1], digits)) {
    std::fprintf(stderr, "tallisk: digit count out of range: %s (allowed 0 to %llu)\n", argv[1],
                 static_cast<unsigned long long>(tallisk::max_digits));
    return 2;
  }
  tallisk::run(digits);
}
