// tallisk: pi to N decimal digits.
//
// Read the digit count, print the host report and the plan, and have pi
// computed and its last digit decided (compute.hpp): the planned run prints
// the dots, and the rare wider run that a close rounding needs is silent.  The
// time line covers the computations, not the decision or the printing.
// --verify checks the result by independent means (verify.hpp), the BBP
// digits on a thread of their own while pi is computed; --json writes the
// results file (report.hpp) at the end.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmp.h>
#if defined(__unix__)
#include <pthread.h>
#include <sys/resource.h>
#endif
#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "app/host.hpp"
#include "app/options.hpp"
#include "app/progress_line.hpp"
#include "app/report.hpp"
#include "app/resume.hpp"
#include "app/results_file.hpp"
#include "app/writing.hpp"
#include "mul/threads.hpp"
#include "plan/plan.hpp"
#include "run/compute.hpp"
#include "run/memory.hpp"
#include "series/series.hpp"
#include "sys/alloc.hpp"
#include "sys/checkpoint.hpp"
#include "sys/files.hpp"
#include "sys/hash.hpp"
#include "sys/spill.hpp"
#include "verify/verify.hpp"

namespace tallisk {
namespace {

using clock = std::chrono::steady_clock;

double since(clock::time_point start) { return std::chrono::duration<double>(clock::now() - start).count(); }

// The process's processor time (all threads) and peak resident memory.
void usage(run_report &r) {
#if defined(__unix__)
  rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0) return;
  r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  r.peak_rss = static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
#else
  (void)r;
#endif
}

// The value's own bytes (its sign and size, exponent and limbs), hashed.
std::string value_hash(mpf_srcptr v) {
  sha256_stream hash;
  int size = v->_mp_size;
  long exponent = v->_mp_exp;
  hash.add(&size, sizeof size);
  hash.add(&exponent, sizeof exponent);
  hash.add(v->_mp_d, static_cast<std::size_t>(std::abs(size)) * sizeof(mp_limb_t));
  return hash.hex();
}

// --repeat: the whole computation o.repeat times, each with its dots and
// time line, then the fastest, median and slowest on one line.  Every run
// must give the first run's value and digits: the first that does not is
// named, with the phase where it differs, and `status` becomes 3.  Returns
// the last run.
pi_result repeat_runs(const options &o, std::uint64_t digits, int threads, std::uint64_t memory, int &status) {
  std::vector<double> seconds;
  std::string first_value;
  number_text first_number;
  pi_result last;
  for (int k = 1; k <= o.repeat; k++) {
    pi_result r =
        pi_run(digits, {.dots = true, .threads = threads, .keep_value = true, .memory = memory, .hex = o.hex});
    std::printf("total   time = %6.3f\n", r.seconds);
    checked_flush();
    seconds.push_back(r.seconds);
    std::string value = value_hash(r.value);
    if (k == 1) {
      first_value = value;
      first_number = r.number;
    } else if (value != first_value || r.number != first_number) {
      std::fprintf(stderr, "tallisk: run %d of %d differs from the first: %s\n", k, o.repeat,
                   value != first_value ? "its value (the series or the float phase)" : "its digits (the conversion)");
      status = 3;
      return r;
    }
    last = std::move(r);
  }
  std::sort(seconds.begin(), seconds.end());
  std::size_t n = seconds.size();
  double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  std::printf("repeat: %zu runs, the same digits; time min %.3f, median %.3f, max %.3f\n", n, seconds.front(), median,
              seconds.back());
  checked_flush();
  return last;
}

// The run for a digit count, from the plan line to the last digit, and the
// checks and the results file that the options ask for.
int run(const options &o, std::uint64_t memory, results_file &results, results_file *number_file, ckpt_store *store,
        clock::time_point start, std::chrono::system_clock::time_point started) {
  std::uint64_t digits = o.digits;
  // With --hex the plan is that of the decimal count that covers the digits.
  std::uint64_t planned = pi_plan_digits(digits, o.hex);
  run_report report;
  report.started = started;
  report.command = o.command;
  report.host = host_report();
  bs_plan plan = run_plan(planned);
  std::printf("#terms=%lld, depth=%lld\n", static_cast<long long>(plan.terms),
              static_cast<long long>(plan.depth));
  checked_flush();
  report.digits = digits;
  report.hex = o.hex;
  report.terms = plan.terms;
  report.depth = plan.depth;
  int threads = o.threads;
  // The processors this process may run on (its affinity and its cgroup's
  // quota), which the host report's count does not weigh: 0 threads is
  // every one of them, and the checks take them.
  const unsigned allowed = std::max(host_processors_allowed(), 1u);
  if (threads == 0) threads = static_cast<int>(std::min(allowed, unsigned{opt_max_threads}));
  report.threads = pi_threads(threads);

  // The checks that need nothing of the run: the series' terms modulo the
  // check primes, and the hexadecimal digits that the planned value must
  // show (a wider run only comes closer to pi).  They go on a thread of
  // their own while pi is computed where a processor is left for them;
  // on the run's own processors they would take the series' time and more
  // (bench/results/tuning.md), so there they wait until the number is
  // written.
  run_progress progress;
  pi_audit audit;
  series_residues terms;
  std::vector<std::int64_t> positions;
  std::vector<std::uint64_t> fractions;  // at the positions, then at the last hexadecimal digits'
  const std::int64_t hex_last = o.hex && o.verify ? verify_hex_position(digits) : -1;
  std::optional<task_thread> checker;
  std::function<void()> independent;
  bool beside = true;
  if (o.verify) {
    prod_set_checking(true);
    positions = verify_positions(pi_bound(ext_precision(planned), plan.terms),
                                 o.hex ? std::optional<std::uint64_t>(digits) : std::nullopt);
    // The last hexadecimal digits' fraction: the value's last one where
    // that is their position (verify_positions puts it there when it can).
    std::vector<std::int64_t> at = positions;
    if (hex_last >= 0 && (at.empty() || at.back() != hex_last)) at.push_back(hex_last);
    beside = allowed > static_cast<unsigned>(report.threads);
    audit.beside = beside;
    // A run on many threads lends the hexadecimal digits a few more, so that
    // at billions of digits they end before the run does; after the run
    // they take the processors it may use.
    int workers = beside ? std::clamp(report.threads / 4, 1, 4) : static_cast<int>(std::min(allowed, 8u));
    independent = [&, workers, at, beside] {
      // Beside the run, a moment's sleep first: woken, the thread is placed
      // on an idle processor, where started it shared the sieve's for its
      // first tens of milliseconds (the sieve took 0.055 s instead of 0.036
      // at 10M digits).
      if (beside) std::this_thread::sleep_for(std::chrono::microseconds(1));
      terms = series_terms(plan.terms);
      for (std::int64_t d : at) fractions.push_back(bbp_fraction(static_cast<std::uint64_t>(d), workers));
    };
    if (beside) checker.emplace(independent);
  }
  // The checks of the value, each from products of its own and under the
  // budget of the run's last phases, before the conversion: without the
  // number beside them, and with the float phase's numbers gone once they
  // are done.  The residuals' products, known to be near a value, take the
  // kept transforms at half the points where the run's do (on this thread
  // alone).  The scaled value's takes the engine's threads on the
  // processors that a run on fewer threads leaves idle, or this one alone
  // when no more can start; at most eight, past which the products, cut to
  // the budget, gain little.
  scaled_residues scaled;
  check_result root_check, value_check;
  double checks_seconds = 0;
  auto check_value = [&](mpf_srcptr v, const prod_budget &run_budget) {
    auto checking = clock::now();
    prod_budget budget = verify_budget(run_budget);
    prod_set_phase(run_phase_name(run_phase::checks));
    progress.enter(run_phase::checks);
    value_check = verify_value(v, audit, budget);
    audit.quotient = big_float();
    audit.numerator = big_float();
    audit.divisor = big_float();
    root_check = verify_root(audit, budget);
    audit.root = big_float();
    int check_threads = std::max(report.threads, static_cast<int>(std::min(allowed, 8u)));
    try {
      prod_set_threads(check_threads);
    } catch (const run_error &) {
      prod_set_threads(1);
    }
    scaled = verify_scale(v, digits, budget, o.hex);
    prod_thread_done();
    prod_set_threads(report.threads);
    checks_seconds += since(checking);
  };
  // The progress line, on standard error: asked for, or by default where
  // standard error is a terminal whose line the dots of standard output do
  // not share.
  std::optional<progress_line> line;
  {
#if __has_include(<unistd.h>)
    bool terminal = isatty(2) != 0, dots_there = isatty(1) != 0;
#else
    bool terminal = false, dots_there = false;
#endif
    bool show = o.progress == options::progress_mode::on ||
                (o.progress == options::progress_mode::automatic && terminal && !dots_there && o.repeat == 1);
    if (show) line.emplace(progress, stderr, terminal, o.hex);
  }
  pi_result pi;
  if (o.repeat > 1) {
    int status = 0;
    pi = repeat_runs(o, digits, threads, memory, status);
    if (status != 0) return status;
  } else {
    pi = pi_run(digits,
                {.dots = true,
                 .threads = threads,
                 .keep_value = o.verify,
                 .memory = memory,
                 .audit = o.verify ? &audit : nullptr,
                 .checkpoint = store,
                 .hex = o.hex,
                 .progress = line ? &progress : nullptr},
                o.verify ? check_value : std::function<void(mpf_srcptr, const prod_budget &)>{});
    std::printf("total   time = %6.3f\n", pi.seconds);
    checked_flush();
  }
  auto writing = clock::now();
  progress.enter(run_phase::writing);
  std::puts("pi = ");
  number_text &number = pi.number;
  number += '\n';
  // The digits against the value's residues and the number's own hash need
  // the number alone: where the run leaves processors idle, each takes a
  // thread of its own beside the writing, and so does the read-back after
  // it.  They read the digits, not the newline that goes once written.
  const std::string_view digits_text(number.data(), number.size() - 1);
  check_result digits_check;
  std::string number_hash;
  std::optional<task_thread> reading, digits_reading, hashing;
  auto digits_of = [&, digits_text] { digits_check = verify_digits(scaled, digits, digits_text, o.hex); };
  auto hash_of = [&, digits_text] { number_hash = number_sha256(digits_text); };
  if (o.verify && beside) {
    digits_reading.emplace(digits_of);
    hashing.emplace(hash_of);
  }
  written_number written;
  std::string read_back;
  std::function<void()> read_back_check;
  if (number_file) {
    // The number's line into its file, whole or not at all; standard output
    // says where it went.
    std::printf("written to %s\n", o.output.c_str());
    checked_flush();
    if (o.verify) written.sha256 = sha256_hex(number);
    std::string why;
    if (!number_file->commit(number, why))
      throw run_error("tallisk: cannot write the number to " + o.output + ": " + why);
    if (o.verify) read_back_check = [&, bytes = number.size()] { read_back = file_sha256(o.output, bytes); };
  } else {
    written = write_number(number, o.verify);
    if (o.verify) read_back_check = [&, bytes = number.size()] { read_back = read_back_sha256(written.at, bytes); };
  }
  number.pop_back();
  if (o.verify) {
    if (beside) {
      reading.emplace(read_back_check);
    } else {
      read_back_check();
      digits_of();
      hash_of();
    }
  }
  report.writing = since(writing);
  if (line && !o.verify) line->stop();

  report.verify = o.verify;
  if (o.verify) {
    // What remains: the digits, the output, and the checks' verdicts.
    auto checking = clock::now();
    progress.enter(run_phase::checks);
    if (checker)
      checker->join();
    else if (independent)
      independent();
    if (pi.terms != plan.terms) terms = series_terms(pi.terms);  // a wider run's
    if (hashing) hashing->join();
    if (reading) reading->join();
    if (digits_reading) digits_reading->join();
    report.sha256 = number_hash;
    report.checks = {verify_series(audit.series, terms),
                     verify_products(prod_checks()),
                     verify_inputs(audit),
                     root_check,
                     value_check,
                     verify_decision(scaled, pi.error, digits, o.hex),
                     verify_binary(pi.value, positions, fractions),
                     digits_check,
                     verify_output(report.sha256, written.sha256, read_back),
                     o.hex ? verify_hex_end(number, digits, hex_last >= 0 ? fractions.back() : 0)
                           : verify_known(digits, report.sha256)};
    report.outcome = verify_verdict(report.checks.data(), static_cast<int>(report.checks.size()));
    report.checks_seconds = checks_seconds + since(checking);
    if (line) line->stop();
    std::fprintf(stderr, "%s\n", report.outcome.line.c_str());
  }
  int status = report.outcome.passed ? 0 : 3;
  if (store) {
    // Finished, or found wrong: nothing of it is worth taking up again.
    store->finish();
    report.checkpoint = {store->dir(), store->resumed, store->seconds_saved, store->bytes_written,
                         store->pieces_written};
  }

  if (!o.json.empty()) {
    host_details(report.host);
    report.runs = pi.runs;
    report.phases = pi.phases;
    report.time_line = pi.seconds;
    report.number = std::move(number);
    report.wall = since(start);
    report.ended = std::chrono::system_clock::now();
    usage(report);
    if (spill_active()) {
      report.scratch.folder = spill_folder();
      report.scratch.peak_bytes = spill_peak_bytes();
      report.scratch.disk_known = spill_disk_bytes(report.scratch.read_bytes, report.scratch.written_bytes);
      files_own_bytes(report.scratch.own_read_bytes, report.scratch.own_written_bytes);
    }
    std::string reason;
    if (!results.commit(report_json(report), reason)) {
      std::fprintf(stderr, "tallisk: cannot write the results file %s: %s\n", o.json.c_str(), reason.c_str());
      if (status == 0) status = 1;
    }
  }
  return status;
}

// A consistency check that fails (an assert: its own line is on stderr
// already) or a library that gives up aborts the process.  Under --verify
// that is the verdict: the result is wrong, so the run ends as a failed
// verification does, with exit status 3.  Either way the run's last rites
// run first, so that no named temporary stays behind.
extern "C" void abort_verified(int) {
  checked_fatal_exit("tallisk: verification FAILED: a consistency check of the computation failed (above)\n", 3);
}

extern "C" void abort_plain(int sig) {
  checked_last_rites();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void on_abort(bool verify) { std::signal(SIGABRT, verify ? abort_verified : abort_plain); }

// GMP's products keep their scratch on the stack, more of it than a stack
// limit far below the usual 8 MB allows.  Under such a limit the run goes
// on a thread whose stack is sized here, and so do the threads it starts.
constexpr std::size_t run_stack_bytes = std::size_t{8} << 20;

int run_with_stack(const options &o, std::uint64_t memory, results_file &results, results_file *number_file,
                   ckpt_store *store, clock::time_point start, std::chrono::system_clock::time_point started) {
#if defined(__GLIBC__) && defined(__unix__)
  rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < run_stack_bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, run_stack_bytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    int status = 1;
    task_thread whole([&] { status = run(o, memory, results, number_file, store, start, started); });
    whole.join();
    return status;
  }
#endif
  return run(o, memory, results, number_file, store, start, started);
}

}  // namespace
}  // namespace tallisk

int main(int argc, char **argv) {
  auto start = tallisk::clock::now();
  auto started = std::chrono::system_clock::now();
  tallisk::checked_memory();
  tallisk::pi_heap_settings();
  using tallisk::options;
  options o = tallisk::opt_parse(argc, argv);
  switch (o.what) {
    case options::action::help:
      std::fputs(tallisk::opt_help().c_str(), stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case options::action::version:
      std::fputs(tallisk::opt_version().c_str(), stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case options::action::refuse:
      std::fprintf(stderr, "%s\n", o.message.c_str());
      return 2;
    case options::action::run:
      break;
  }
  if (!o.message.empty()) std::fprintf(stderr, "%s\n", o.message.c_str());
  tallisk::on_abort(o.verify);
#if defined(SIGXFSZ)
  // A file-size limit makes a write fail with EFBIG, reported as any write
  // error, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // The results file is opened now: a target that cannot take it is found
  // before the run, not after it.
  tallisk::results_file results;
  std::string reason;
  if (!o.json.empty() && !results.open(o.json, reason)) {
    std::fprintf(stderr, "tallisk: cannot write the results file %s: %s\n", o.json.c_str(), reason.c_str());
    return 1;
  }
  // The number's file likewise ("-" is standard output, as without it).
  std::optional<tallisk::results_file> number_file;
  if (!o.output.empty() && o.output != "-" && !number_file.emplace(".txt").open(o.output, reason)) {
    std::fprintf(stderr, "tallisk: cannot write the number to %s: %s\n", o.output.c_str(), reason.c_str());
    return 1;
  }
  // A scratch folder named on the command line is checked whether or not
  // the run comes to need it: a wrong name is found now.
  if (!o.scratch.empty()) {
    try {
      tallisk::spill_check(o.scratch);
    } catch (const tallisk::run_error &e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  // A run that may not fit is worth a word before it starts, not an end
  // after minutes of work.
  // --threads 0, every processor, counts as several.
  std::uint64_t planned = tallisk::pi_plan_digits(o.digits, o.hex);
  std::uint64_t need = tallisk::pi_memory_estimate(planned, o.threads == 0 ? 2 : o.threads);
  // What the run may hold: --memory's, else the host's (its available memory
  // or its cgroup's limit).
  std::uint64_t have = o.memory != 0 ? o.memory : tallisk::host_memory_available();
  if (have != 0 && need > have) {
    // Past it, the large numbers go to files: before the first of them is
    // made.
    const char *tmpdir = std::getenv("TMPDIR");
    std::string scratch = !o.scratch.empty() ? o.scratch : tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string failure;
    try {
      // An eighth of the memory for the large numbers that fit, half for
      // the products' transforms; the rest for the heap and for the files'
      // pages that the kernel keeps (with half for the numbers, the files'
      // pages have too little room and are read back many times:
      // bench/results/tuning.md).
      tallisk::spill_start(scratch, have / 8, have / 2);
    } catch (const tallisk::run_error &e) {
      failure = e.what();
    }
    // In MB, or in KB below a megabyte (--memory 1K allows 1 KB, not 0 MB).
    auto mb = [](std::uint64_t bytes) {
      return bytes < (std::uint64_t{1} << 20) ? std::to_string((bytes + 1023) >> 10) + " KB"
                                              : std::to_string(bytes >> 20) + " MB";
    };
    std::string room = o.memory != 0 ? "--memory allows " + mb(have) : mb(have) + " are available";
    std::string where = tallisk::spill_active() || !failure.empty()
                            ? ": the numbers that do not fit go to files in " + scratch
                            : std::string();
    std::fprintf(stderr, "tallisk: warning: %llu %sdigits need about %s of memory; %s%s\n",
                 static_cast<unsigned long long>(o.digits), o.hex ? "hexadecimal " : "", mb(need).c_str(),
                 room.c_str(), where.c_str());
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return 1;
    }
  }
  try {
    // The checkpoint folder is read now: one that holds another run's state
    // is refused before anything is printed.
    std::optional<tallisk::ckpt_store> store;
    if (!o.checkpoint.empty()) {
      std::int64_t terms = tallisk::run_plan(planned).terms;
      store.emplace(o.checkpoint,
                    tallisk::ckpt_run{planned, terms, tallisk::ext_precision(planned), tallisk::prod_engine()});
      std::string resuming = tallisk::resume_line(store->dir(), store->found(), terms);
      if (!resuming.empty()) std::fprintf(stderr, "%s\n", resuming.c_str());
      tallisk::resume_on_interrupt(*store);
    }
    return tallisk::run_with_stack(o, have, results, number_file ? &*number_file : nullptr,
                                   store ? &*store : nullptr, start, started);
  } catch (const tallisk::run_error &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
