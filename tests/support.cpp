/*
 * Starts programs and captures their exit status and output, works out reference values of pi
 * through MPFR, and turns GMP numbers and factor lists into text that tests can compare. A run's
 * output goes through files in the temporary folder, which are read back once the child has ended.
 * The references come from two sides: MPFR's own rounding, and a truncated digit string from which
 * rounded values and hard-to-round counts are derived by hand. Both give the same form, so 3.14 is
 * "0.314e1".
 */
#include "support.hpp"

#include "run/memory.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <mpfr.h>

extern char **environ;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Only builds a name: the same tag gives the same path throughout a process, so runs that use it
// must not overlap.
std::string test_temp(const std::string &tag) {
  return (std::filesystem::temp_directory_path() / ("tallisk-test-" + std::to_string(getpid()) + "-" + tag)).string();
}

std::string test_temp_folder(const std::string &prefix) {
  std::string name = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so name then holds the folder's real path; removing it is
  // left to the caller.
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a folder from " + name);
  return name;
}

run_result run_tallisk(const std::vector<std::string> &args, const char *stdout_path) {
  return run_program(TALLISK_BIN, args, stdout_path);
}

run_result run_program(const char *binary, const std::vector<std::string> &args, const char *stdout_path) {
  std::string out_path = stdout_path ? stdout_path : test_temp("out");
  std::string err_path = test_temp("err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads standard input gets end of file at once instead of waiting on a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // The pointers borrow from args and binary, which outlive the spawn; the list must end in a
  // null.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(binary));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + binary);

  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run_result result;
  // As in a shell, death by signal 9 gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // With a caller's stdout_path, out stays empty and the file is left in place.
  if (!stdout_path) {
    result.out = slurp(out_path);
    std::remove(out_path.c_str());
  }
  result.err = slurp(err_path);
  std::remove(err_path.c_str());
  return result;
}

namespace {

// x correctly rounded to n significant digits in base 10 or 16, in GMP's
// float form.
std::string gmp_form(const mpfr_t x, std::uint64_t n, int base = 10) {
  mpfr_exp_t exponent;
  char *text = mpfr_get_str(nullptr, &exponent, base, n, x, MPFR_RNDN);
  std::string significand = text;
  mpfr_free_str(text);
  while (significand.size() > 1 && significand.back() == '0') significand.pop_back();
  // The exponent fits a point before the first digit. Base 16 takes "@" because e is a hexadecimal
  // digit.
  return "0." + significand + (base == 10 ? "e" : "@") + std::to_string(exponent);
}

// A decimal digit takes about 3.322 bits, so 1000 digits get 3330 bits plus 128 to guard the
// rounding.
mpfr_prec_t reference_bits(std::uint64_t digits) {
  return static_cast<mpfr_prec_t>(digits * 3.33) + 128;
}

}  // namespace

std::string pi_reference(std::uint64_t digits) {
  mpfr_t pi;
  mpfr_init2(pi, reference_bits(digits));
  mpfr_const_pi(pi, MPFR_RNDN);
  std::string text = gmp_form(pi, digits + 1);
  mpfr_clear(pi);
  return text;
}

std::string pi_hex_reference(std::uint64_t digits) {
  mpfr_t pi;
  mpfr_init2(pi, static_cast<mpfr_prec_t>(4 * digits) + 128);
  mpfr_const_pi(pi, MPFR_RNDN);
  std::string text = gmp_form(pi, digits + 1, 16);
  mpfr_clear(pi);
  return text;
}

std::string pi_digit_string(std::uint64_t n) {
  mpfr_t pi;
  mpfr_init2(pi, reference_bits(n + 20));
  mpfr_const_pi(pi, MPFR_RNDN);
  mpfr_exp_t exponent;
  // Rounding toward zero with ten digits to spare, then cutting to n, yields pi's true leading
  // digits: n = 4 gives "3141".
  char *text = mpfr_get_str(nullptr, &exponent, 10, n + 10, pi, MPFR_RNDZ);
  std::string digits(text, n);
  mpfr_free_str(text);
  mpfr_clear(pi);
  return digits;
}

// Index 0 is the leading 3, so the tail is the five decimals after the nth. These patterns lie
// next to a rounding tie or an exact value; the run of nines at decimal 762 makes 761 and 762
// count.
std::vector<std::uint64_t> pi_hard_counts(const std::string &digits, std::uint64_t limit) {
  std::vector<std::uint64_t> counts;
  for (std::uint64_t n = 0; n <= limit && n + 6 <= digits.size(); n++) {
    std::string tail = digits.substr(n + 1, 5);
    if (tail == "49999" || tail == "50000" || tail == "99999" || tail == "00000") counts.push_back(n);
  }
  return counts;
}

// Needs truncated digits, at least n + 2 of them. For n = 12, 3141592653589 is followed by 7: the
// 9 carries into the 8, and the final zero is dropped, giving "0.314159265359e1".
std::string pi_rounded(const std::string &digits, std::uint64_t n) {
  std::string kept = digits.substr(0, n + 1);
  if (digits.at(n + 1) >= '5') {
    std::size_t i = kept.size();
    while (kept[i - 1] == '9') kept[--i] = '0';  // pi's leading 3 stops the carry
    kept[i - 1]++;
  }
  while (kept.size() > 1 && kept.back() == '0') kept.pop_back();
  return "0." + kept + "e1";
}

// Takes ownership of text, which must come from GMP's allocator, and frees it through GMP's
// current release function with the size including the terminating null.
std::string gmp_string(char *text) {
  std::string s = text;
  void (*release)(void *, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(text, s.size() + 1);
  return s;
}

std::string decimal(const mpz_t z) { return gmp_string(mpz_get_str(nullptr, 10, z)); }

list_content list_pairs(const tallisk::fac_list *f) {
  list_content out;
  for (std::uint32_t i = 0; i < f->used_facs; i++) out.emplace_back(f->primes[i], f->exps[i]);
  return out;
}

std::string list_text(const tallisk::fac_list *f) {
  std::string text;
  for (auto [prime, exp] : list_pairs(f)) text += std::to_string(prime) + "^" + std::to_string(exp) + " ";
  return text;
}

// An empty list stands for 1.
mpz_class list_value(const tallisk::fac_list *f) {
  mpz_class z = 1, power;
  for (auto [prime, exp] : list_pairs(f)) {
    mpz_ui_pow_ui(power.get_mpz_t(), prime, exp);
    z *= power;
  }
  return z;
}

namespace {

// The tests run under the allocator settings that the program runs under.
[[maybe_unused]] const bool heap_settings = (tallisk::pi_heap_settings(), true);

}  // namespace

std::string number_line(const std::string &out) {
  std::size_t end = out.size() - (out.empty() || out.back() != '\n' ? 0 : 1);
  std::size_t begin = out.rfind('\n', end - 1);
  // Without an earlier newline begin is npos, and the unsigned length wraps round to end, the
  // whole line.
  return out.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1);
}

std::string mask_time(std::string out) {
  // Each line is removed only at the very front, so the order here must match the printed order.
  for (const char *host_line : {"Processor Name: ", "Processor Speed: ", "Number of processors: "})
    if (out.rfind(host_line, 0) == 0) out.erase(0, out.find('\n') + 1);
  const std::string time_line = "total   time = ";
  std::size_t at = out.find(time_line);
  if (at != std::string::npos) {
    std::size_t value = at + time_line.size();
    out.replace(value, out.find('\n', value) - value, "T");
  }
  return out;
}
