#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

std::string temp_path(const char *tag) {
  char name[64];
  std::snprintf(name, sizeof name, "/tmp/tallisk-test-%d-%s", static_cast<int>(getpid()), tag);
  return name;
}

}  // namespace

run_result run_tallisk(const std::vector<std::string> &args, const char *stdout_path) {
  std::string out_path = stdout_path ? stdout_path : temp_path("out");
  std::string err_path = temp_path("err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(TALLISK_BIN));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, TALLISK_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " TALLISK_BIN);

  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run_result result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (!stdout_path) {
    result.out = slurp(out_path);
    std::remove(out_path.c_str());
  }
  result.err = slurp(err_path);
  std::remove(err_path.c_str());
  return result;
}

namespace {

// x correctly rounded to n significant digits, in GMP's float form.
std::string gmp_form(const mpfr_t x, std::uint64_t n) {
  mpfr_exp_t exponent;
  char *text = mpfr_get_str(nullptr, &exponent, 10, n, x, MPFR_RNDN);
  std::string significand = text;
  mpfr_free_str(text);
  while (significand.size() > 1 && significand.back() == '0') significand.pop_back();
  return "0." + significand + "e" + std::to_string(exponent);
}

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

bool pi_near_rounding_boundary(std::uint64_t digits) {
  mpfr_t pi;
  mpfr_init2(pi, reference_bits(digits + 20));
  mpfr_const_pi(pi, MPFR_RNDN);
  mpfr_exp_t exponent;
  char *text = mpfr_get_str(nullptr, &exponent, 10, digits + 1 + 7, pi, MPFR_RNDZ);
  std::string tail = std::string(text).substr(digits + 1);
  mpfr_free_str(text);
  mpfr_clear(pi);
  long t = std::stol(tail);  // the tail in units of 10^-7
  return t >= 4999990 && t <= 5000010;
}

std::string first_term_reference(std::uint64_t digits) {
  mpfr_t x;
  mpfr_init2(x, reference_bits(digits));
  mpfr_sqrt_ui(x, 640320, MPFR_RNDN);
  mpfr_mul_ui(x, x, 53360, MPFR_RNDN);
  mpfr_div_ui(x, x, 13591409, MPFR_RNDN);
  std::string text = gmp_form(x, digits + 1);
  mpfr_clear(x);
  return text;
}

std::string gmp_string(char *text) {
  std::string s = text;
  void (*release)(void *, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(text, s.size() + 1);
  return s;
}

std::string decimal(const mpz_t z) { return gmp_string(mpz_get_str(nullptr, 10, z)); }

mpz_class list_value(const tallisk::fac_list *f) {
  mpz_class z = 1, power;
  for (std::uint32_t i = 0; i < f->used_facs; i++) {
    mpz_ui_pow_ui(power.get_mpz_t(), f->primes[i], f->exps[i]);
    z *= power;
  }
  return z;
}
