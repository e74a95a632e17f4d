/*
 * Turns the command line into an options value, or into a refusal with its error line ready to
 * print, and builds the help and version texts. opt_parse walks the arguments once from left to
 * right, and the first refusal, help or version request ends the walk. The readers below it
 * convert one value each, report failure through their return value and write their destination
 * only on success, so the wording of errors stays in opt_parse. Rules that join several options
 * are checked after the walk, when their order no longer matters. Nothing here prints or exits;
 * the caller acts on the action and message it gets back.
 */
#include "app/options.hpp"

#include <gmp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mul/product.hpp"
#include "plan/plan.hpp"

#ifndef TALLISK_VERSION
// Stands in when the build defines no version; a build that does must give a string literal or
// something else that can be appended to a std::string, as opt_version does.
#define TALLISK_VERSION "unknown"
#endif

namespace tallisk {

// Ties the two limits together: opt_max_hex_digits must be the largest hexadecimal count whose
// decimal plan still fits opt_max_digits. Changing either limit alone stops the build here.
static_assert(ext_hex_plan_digits(opt_max_hex_digits) <= opt_max_digits &&
              ext_hex_plan_digits(opt_max_hex_digits + 1) > opt_max_digits);


namespace {

// An argument as an error line quotes it: whole up to 40 bytes, else its
// first 40 and "...", so that a long argument cannot flood the terminal.
std::string shown(const char *arg) {
  constexpr std::size_t most = 40;
  std::string text(arg);
  // The result is at most 43 bytes: an argument of 41 bytes loses its last one and gains the three
  // dots. The cut counts bytes, so it can fall inside a multibyte character.
  if (text.size() > most) text = text.substr(0, most) + "...";
  return text;
}

// The power of ten that the text after a count's digits stands for: "e6"
// or "E6" after decimal digits, "k", "M" or "G" after any; blanks may
// follow.  -1 where the text is none of them.
int power_of_ten(const char *rest, bool decimal) {
  // `rest` starts right where strtoul stopped, so the suffix must touch the number: "5k" is 5000,
  // while "5 k" stops at the blank and gives -1.
  const char *c = rest;
  int power = -1;
  // The digit must follow the letter directly, so "1e" and "1e+6" are refused. After a hexadecimal
  // number this case does not arise from an e, which strtoul has already taken as a digit.
  if ((*c == 'e' || *c == 'E') && decimal && c[1] >= '0' && c[1] <= '9') {
    power = 0;
    // The cap at 99 keeps a long exponent from overflowing the int. It changes no outcome, since a
    // nonzero count passes the 64-bit range long before 99 steps.
    for (c++; *c >= '0' && *c <= '9'; c++) power = std::min(power * 10 + (*c - '0'), 99);
  } else if (*c == 'k' || *c == 'K') {
    power = 3, c++;
  } else if (*c == 'M') {
    power = 6, c++;
  } else if (*c == 'G') {
    power = 9, c++;
  }
  while (std::isspace(static_cast<unsigned char>(*c))) c++;
  // Anything left after the suffix spoils it: "10kB" stops at the B and gives -1.
  return *c == '\0' ? power : -1;
}

// The count in `text` by strtoul's rules, times the power of ten that
// follows it (power_of_ten), into `digits`: out of range, or `unread` when
// text follows that is no power of ten (text without digits is 0, as
// strtoul reads it, only when nothing follows).
enum class count_reading { read, out_of_range, unread };
// strtoul does the conversion; the scan before it only learns what strtoul does not tell, the sign
// and whether the digits were decimal.
count_reading read_digit_count(const char *text, std::uint64_t &digits) {
  const char *s = text;
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  // strtoul accepts a minus and negates within unsigned long without an error, so the sign has to
  // be remembered here for the check further down.
  bool minus = *s == '-';
  if (*s == '-' || *s == '+') s++;
  // Decimal: not hexadecimal or octal (a leading 0 followed by more).
  bool decimal = (*s >= '1' && *s <= '9') || (*s == '0' && !(s[1] >= '0' && s[1] <= '9') && s[1] != 'x' && s[1] != 'X');
  // strtoul sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise be taken for this number's.
  errno = 0;
  char *end;
  unsigned long value = std::strtoul(text, &end, 0);
  // Tested before the suffix, so a number too large for unsigned long is out of range whatever
  // text follows it.
  if (errno == ERANGE) return count_reading::out_of_range;
  int power = 0;
  // Looks past blanks only to see whether anything follows; power_of_ten still gets `end`. Thus
  // "100 " is 100, and an empty or blank argument is 0.
  const char *rest = end;
  while (std::isspace(static_cast<unsigned char>(*rest))) rest++;
  if (*rest != '\0') {
    // Without digits there is nothing to scale: strtoul leaves `end` at `text`, and a bare "k" is
    // unread, not zero thousands.
    power = end == text ? -1 : power_of_ten(end, decimal);
    if (power < 0) return count_reading::unread;
  }
  std::uint64_t count = value;
  for (int i = 0; i < power && count != 0; i++) {
    // Tested before multiplying, so the product neither wraps nor passes opt_max_digits. A zero
    // count skips the loop, which makes "0e99" a plain 0.
    if (count > opt_max_digits / 10) return count_reading::out_of_range;
    count *= 10;
  }
  // "-0" passes as 0. The test is needed besides the range check because a negated value can come
  // out small: with a 64-bit unsigned long, "-18446744073709551615" reads as 1.
  if (minus && count != 0) return count_reading::out_of_range;
  // Matters for counts without a suffix; scaled ones were already held in range by the loop.
  if (count > opt_max_digits) return count_reading::out_of_range;
  digits = count;
  return count_reading::read;
}

// A count of threads or runs: decimal digits only, least to most.
bool read_small_count(const char *text, int least, int most, int &count) {
  // A null text is how option_value reports a missing argument, so callers can pass its result
  // straight in.
  if (text == nullptr || *text == '\0') return false;
  long value = 0;
  for (const char *c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Checking after every digit stops a long string before `value` can overflow. Leading zeros
    // are harmless: "004" is 4.
    if (value > most) return false;
  }
  if (value < least) return false;
  count = static_cast<int>(value);
  return true;
}

}  // namespace

bool opt_read_size(const char *text, std::uint64_t &bytes) {
  // Requiring a digit first refuses null, empty text, signs and leading blanks in one test.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // The bound also protects the loop: from at most 2^60, one more digit gives at most 10 * 2^60 +
  // 9, which is still below 2^64.
  constexpr std::uint64_t most = std::uint64_t{1} << 60;
  std::uint64_t value = 0;
  const char *c = text;
  for (; *c >= '0' && *c <= '9'; c++) {
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > most) return false;
  }
  int shift = 0;
  // Each letter is a further factor of 1024, hence ten more bits of shift: 512M is 512 << 20, or
  // 536870912 bytes.
  switch (*c) {
    case '\0': break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: return false;
  }
  // One letter at most, so "16GB" is refused. The first half of the test keeps c[1] from being
  // read past the terminating zero.
  if (*c != '\0' && c[1] != '\0') return false;
  // Compares against the bound shifted down, so that the shift below cannot lose bits: with G the
  // largest value is 2^60 >> 30, or 1073741824. Zero is refused as a size.
  if (value == 0 || value > (most >> shift)) return false;
  bytes = value << shift;
  return true;
}

namespace {

// Whether argv[i] is the option `name`, as --name=VALUE or as --name
// followed by VALUE (then i moves past it), or its short form `letter` (as
// getopt reads it: -xVALUE, or -x followed by VALUE); `value` is null when
// that argument is missing.
bool option_value(const char *name, const char *letter, int argc, const char *const *argv, int &i,
                  const char *&value) {
  const char *arg = argv[i];
  if (letter && std::strncmp(arg, letter, 2) == 0) {
    // The rest of the argument is the value as it stands, so "-t=8" yields "=8", not "8". A
    // following argument is taken even when it looks like an option: "--json --verify" names a
    // file "--verify".
    value = arg[2] != '\0' ? arg + 2 : i + 1 < argc ? argv[++i] : nullptr;
    return true;
  }
  std::size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return false;
  if (arg[length] == '=') {
    // "--json=" gives an empty value, not a null one; the callers refuse it themselves.
    value = arg + length + 1;
    return true;
  }
  // A longer word that merely begins with the name, such as "--threadsafe", is not this option.
  // `i` has not moved, so the caller can try the next name.
  if (arg[length] != '\0') return false;
  value = i + 1 < argc ? argv[++i] : nullptr;
  return true;
}

}  // namespace

options opt_parse(int argc, const char *const *argv) {
  options o;
  // Keeps the whole command line, program name included, before anything is judged, so that a
  // refused one carries it too.
  o.command.assign(argv, argv + argc);
  bool have_count = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // Help and version win over whatever comes after them, but not over an argument refused
    // earlier in the line.
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      o.what = options::action::help;
      return o;
    }
    if (std::strcmp(arg, "--version") == 0) {
      o.what = options::action::version;
      return o;
    }
    if (std::strcmp(arg, "--verify") == 0) {
      o.verify = true;
      continue;
    }
    if (std::strcmp(arg, "--hex") == 0) {
      o.hex = true;
      continue;
    }
    if (std::strcmp(arg, "--progress") == 0 || std::strcmp(arg, "--no-progress") == 0) {
      // The third character tells the two spellings apart: 'n' in "--no-progress", 'p' in
      // "--progress". The last one given holds.
      o.progress = arg[2] == 'n' ? options::progress_mode::off : options::progress_mode::on;
      continue;
    }
    // --threads N, --threads=N, -t N or -tN.
    const char *value;
    if (option_value("--threads", "-t", argc, argv, i, value)) {
      // 0 is stored as it is; turning it into a number of processors is left to the user of the
      // options.
      if (!read_small_count(value, 0, opt_max_threads, o.threads)) {
        o.what = options::action::refuse;
        o.message = value == nullptr ? std::string("tallisk: --threads needs a number (0 for every processor)")
                                     : std::string("tallisk: thread count out of range: ") + shown(value) +
                                           " (allowed 0, for every processor, to " +
                                           std::to_string(opt_max_threads) + ")";
        return o;
      }
      continue;
    }
    // --repeat N: the same run N times, 1 to opt_max_repeat.
    if (option_value("--repeat", nullptr, argc, argv, i, value)) {
      if (!read_small_count(value, 1, opt_max_repeat, o.repeat)) {
        o.what = options::action::refuse;
        o.message = value == nullptr ? std::string("tallisk: --repeat needs a number of runs")
                                     : std::string("tallisk: repeat count out of range: ") + shown(value) +
                                           " (allowed 1 to " + std::to_string(opt_max_repeat) + ")";
        return o;
      }
      continue;
    }
    // The options that name a file or a folder.
    struct path_option {
      const char *name;
      const char *letter;  // the short form, or null
      // The member of options that receives the value, so one loop serves every row of the table.
      std::string options::*field;
      const char *missing;
    };
    static constexpr path_option paths[] = {
        {"--json", nullptr, &options::json, "tallisk: --json needs a file name (- for standard error)"},
        {"--output", "-o", &options::output, "tallisk: --output needs a file name"},
        {"--checkpoint", nullptr, &options::checkpoint, "tallisk: --checkpoint needs a folder"},
        {"--scratch", nullptr, &options::scratch, "tallisk: --scratch needs a folder"},
    };
    // Carries a match out of the inner loop, where `continue` only moves on to the next row;
    // without it a path option would go on to the checks below and be refused as unknown.
    bool named = false;
    for (const path_option &path : paths) {
      if (!option_value(path.name, path.letter, argc, argv, i, value)) continue;
      named = true;
      // An empty path is refused because an empty field means the option was not given, as the
      // --repeat check at the end relies on.
      if (value == nullptr || *value == '\0') {
        o.what = options::action::refuse;
        o.message = path.missing;
        return o;
      }
      o.*path.field = value;
      break;
    }
    if (named) continue;
    if (const char *size; option_value("--memory", nullptr, argc, argv, i, size)) {
      if (!opt_read_size(size, o.memory)) {
        o.what = options::action::refuse;
        o.message = size == nullptr ? std::string("tallisk: --memory needs a size (for example 512M or 16G)")
                                    : std::string("tallisk: memory size out of range: ") + shown(size) +
                                          " (bytes, or with K, M, G or T: for example 512M or 16G)";
        return o;
      }
      continue;
    }
    // Must stay after every known long option. Arguments with a single dash fall through to the
    // digit count instead: "-5" is out of range there, and "-x" is not understood.
    if (std::strncmp(arg, "--", 2) == 0) {
      o.what = options::action::refuse;
      o.message = std::string("tallisk: unknown option: ") + shown(arg) + " (tallisk --help lists the options)";
      return o;
    }
    if (have_count) continue;  // further arguments have no effect
    have_count = true;
    count_reading reading = read_digit_count(arg, o.digits);
    if (reading != count_reading::read) {
      o.what = options::action::refuse;
      o.message = reading == count_reading::out_of_range
                      ? std::string("tallisk: digit count out of range: ") + shown(arg) + " (allowed 0 to " +
                            std::to_string(opt_max_digits) + ")"
                      : std::string("tallisk: digit count not understood: ") + shown(arg) +
                            " (a number, or one with e, k, M or G for a power of ten: 1e6, 10M)";
      return o;
    }
  }
  // Waits for the end of the walk because --hex may come after DIGITS and lowers the limit that
  // read_digit_count applied.
  if (o.what == options::action::run && o.hex && o.digits > opt_max_hex_digits) {
    o.what = options::action::refuse;
    o.message = "tallisk: hexadecimal digit count out of range: " + std::to_string(o.digits) + " (allowed 0 to " +
                std::to_string(opt_max_hex_digits) + " with --hex)";
    return o;
  }
  // Each run of a repetition is whole: no checkpoint to take up, and the
  // checks of --verify follow one run.
  if (o.repeat > 1 && (!o.checkpoint.empty() || o.verify)) {
    o.what = options::action::refuse;
    // With both options present the message names --verify alone.
    o.message = std::string("tallisk: --repeat does not go with ") + (o.verify ? "--verify" : "--checkpoint");
  }
  return o;
}

// The limits are spliced in from the constants the parser checks against, so those numbers follow
// a change; the defaults and the rest of the wording are plain text to be kept in step by hand.
std::string opt_help() {
  return "usage: tallisk [--threads N] [--verify] [--json FILE] [--checkpoint DIR]\n"
         "               [--memory SIZE] [--scratch DIR] [--repeat N] [-o FILE] [--hex]\n"
         "               [--progress | --no-progress] [DIGITS]\n"
         "       tallisk --help | -h | --version\n"
         "\n"
         "Computes pi to DIGITS decimal digits (default 100) and prints it, correctly\n"
         "rounded, with a report on the host, the plan, progress dots and the time the\n"
         "computation took.\n"
         "\n"
         "arguments:\n"
         "  DIGITS       0 to " + std::to_string(opt_max_digits) + ", read as C's strtoul reads it in\n"
         "               base 0 (0x64 is 100, 010 is 8), times a power of ten that\n"
         "               follows: e6 after decimal digits, k, M or G (1e6 and 1M are\n"
         "               a million); other text after the number is refused\n"
         "\n"
         "options:\n"
         "  -h, --help   print this text and exit\n"
         "  --version    print the version and what tallisk was built with, and exit\n"
         "  -t, --threads N\n"
         "               compute with N threads (default 1, the single-threaded\n"
         "               benchmark; 0 for every processor it may run on; at most " + std::to_string(opt_max_threads) + "):\n"
         "               the same output, sooner\n"
         "  --verify     check every stage by independent means and say so on stderr:\n"
         "               the series against its terms, every large product, the float\n"
         "               phase by residuals, the last digit's decision, BBP digits,\n"
         "               the printed digits modulo primes, the bytes written, and\n"
         "               known SHA-256 hashes\n"
         "  --json FILE  when the run ends, write its results as JSON to FILE (- for\n"
         "               standard error): build, host, phase times, the number's\n"
         "               SHA-256\n"
         "  --hex        pi to DIGITS hexadecimal digits (0 to " + std::to_string(opt_max_hex_digits) + "), correctly\n"
         "               rounded, written as GMP writes a float in base 16\n"
         "               (0.3243f6a88...@1); --verify checks the last ones by BBP\n"
         "  --progress   show the phase, the share done and the time left on\n"
         "               standard error, once a second (the default when it is a\n"
         "               terminal and standard output is not); --no-progress never\n"
         "  -o, --output FILE\n"
         "               write the number to FILE, whole or not at all, instead of\n"
         "               standard output, which says where it went (- is standard\n"
         "               output); --verify reads it back\n"
         "  --checkpoint DIR\n"
         "               save the run's state in the folder DIR (made when missing) as\n"
         "               it goes, and take it up again when the same command runs\n"
         "               again after an interruption; a finished run leaves nothing\n"
         "               there, and a folder holding another run's state is refused\n"
         "  --memory SIZE\n"
         "               the most memory the run may hold (512M, 16G; K, M, G, T are\n"
         "               powers of 1024); by default the smaller of the available\n"
         "               memory and the limit of tallisk's cgroup.  A run whose\n"
         "               estimate is larger keeps its large numbers in files of the\n"
         "               scratch folder, and splits its products to fit\n"
         "  --repeat N   the same run N times (1 to " + std::to_string(opt_max_repeat) + "), each with its dots and\n"
         "               time line, then the fastest, the median and the slowest; every\n"
         "               run's value and digits must be the first run's (exit 3 and\n"
         "               which run and phase otherwise); not with --verify or\n"
         "               --checkpoint\n"
         "  --scratch DIR\n"
         "               the folder of those files (default $TMPDIR, else /tmp);\n"
         "               they have no name, and nothing is left behind\n"         "\n"
         "exit status:\n"
         "  0  pi was computed and written\n"
         "  1  standard output, the JSON file or a checkpoint could not be written,\n"
         "     the checkpoint folder holds another run's state, the scratch folder\n"
         "     could not take the numbers, memory ran out, or a last digit could\n"
         "     not be decided within the largest plan\n"
         "  2  the command line was refused: a bad digit count or thread count, an\n"
         "     unknown option, a bad memory size, or --json, --checkpoint or\n"
         "     --scratch without its argument\n"
         "  3  --verify found the result wrong, or a run of --repeat differed\n"
         "\n"
         "example:\n"
         "  tallisk 1000000 > pi.txt    a million digits; the time line is a benchmark\n";
}

// Clang is tested first because it defines __GNUC__ as well, and would otherwise be reported as
// g++.
std::string opt_compiler() {
  return
#if defined(__clang__)
      "clang " __clang_version__;
#elif defined(__GNUC__)
      "g++ " __VERSION__;
#elif defined(_MSC_VER)
      "MSVC " + std::to_string(_MSC_VER);
#else
      "unknown compiler";
#endif
}

// gmp_version comes from the library the program runs with, the __GNU_MP_ numbers from the header
// it was compiled with; showing both reveals a shared library that differs from the build.
std::string opt_version() {
  return std::string("tallisk ") + TALLISK_VERSION + "\n" + "compiler: " + opt_compiler() + "\n" +
         "GMP: " + gmp_version + " (built against " + std::to_string(__GNU_MP_VERSION) + "." +
         std::to_string(__GNU_MP_VERSION_MINOR) + "." + std::to_string(__GNU_MP_VERSION_PATCHLEVEL) + ")\n" +
         "large products: " + prod_engine() + "\n";
}

}  // namespace tallisk
