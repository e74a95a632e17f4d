// One fault at a time, at each stage of a run (tests/fault_hook.cpp flips a
// bit there): --verify must say FAILED, naming the stage, and never
// "verified" over wrong digits.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>

#include "sys/faults.hpp"
#include "support.hpp"

namespace {

using tallisk::fault_place;

struct fault_case {
  fault_place place;
  long occurrence;  // 0: every call
  std::uint64_t digits;
  const char *threads;
  const char *stage;  // in the verdict
  // On one processor: nothing runs beside the run (its root, its checks),
  // so that the products come in the run's own order.
  bool one_processor = false;
};

// The calling thread, and the programs it starts, on the first of its
// processors until this goes out of scope.
class on_one_processor {
 public:
  explicit on_one_processor(bool on) {
    if (!on || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~on_one_processor() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  on_one_processor(const on_one_processor &) = delete;
  on_one_processor &operator=(const on_one_processor &) = delete;

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

TEST(Faults, EveryStageIsCaught) {
  const fault_case cases[] = {
      {fault_place::series_p, 1, 20000, "1", "the series"},
      {fault_place::series_q, 1, 20000, "1", "the series"},
      {fault_place::product, 1, 20000, "1", "the products (the series: one disagrees", true},
      {fault_place::product, 1, 20000, "4", "the products (the series: one disagrees", true},
      {fault_place::product, 3, 20000, "4", "the products (the last product: one disagrees", true},
      {fault_place::divisor, 1, 20000, "1", "the float phase's inputs"},
      {fault_place::divisor_float, 1, 20000, "1", "the division (the quotient"},
      {fault_place::quotient, 1, 20000, "1", "the division (the quotient"},
      {fault_place::root, 1, 20000, "1", "the square root"},  // beside the series, where processors are spare
      {fault_place::root, 1, 20000, "1", "the square root", true},
      {fault_place::value, 1, 20000, "1", "the last product (the value"},
      {fault_place::value, 2, 760, "1", "the last product (the value"},  // the wider run's
      {fault_place::decision, 0, 760, "1", "the last digit"},
      {fault_place::output, 1, 20000, "1", "the number as written"},
#if TALLISK_HAVE_TRANSFORM
      // The conversion wraps its products on the kept transforms from about 10M digits.
      {fault_place::wrapped, 1000, 10000000, "1", "the products (the conversion: one disagrees"},
#endif
  };
  for (const fault_case &c : cases) {
    std::string fault = std::to_string(static_cast<int>(c.place)) + " " + std::to_string(c.occurrence) + " 0.5";
    SCOPED_TRACE(fault + " at " + std::to_string(c.digits) + " digits on " + c.threads + " threads");
    SCOPED_TRACE(c.one_processor ? "on one processor" : "on the processors the tests have");
    on_one_processor pinned(c.one_processor);
    setenv("TALLISK_FAULT", fault.c_str(), 1);
    run_result run = run_program(TALLISK_FAULTY_BIN, {"--verify", "--threads", c.threads, std::to_string(c.digits)});
    unsetenv("TALLISK_FAULT");
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.err.rfind("tallisk: verification FAILED: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.stage), std::string::npos) << run.err;
  }
  // Without a fault the same program verifies, also where the planned run
  // leaves the last digit undecided (760) and the value's checks are taken
  // again for the wider run's value.
  for (const char *digits : {"20000", "760"}) {
    run_result right = run_program(TALLISK_FAULTY_BIN, {"--verify", digits});
    EXPECT_EQ(right.status, 0) << digits << ": " << right.err;
    EXPECT_EQ(right.err.rfind("tallisk: verified: ", 0), 0u) << digits << ": " << right.err;
  }
}

// A product spoiled where a consistency check of the exact divisions sees
// it (the kept transforms' Hensel division finds a remainder): under
// --verify the check's own line, then the verdict, and exit status 3, never
// an abort.  (The products are spoiled only where --verify checks them.)
TEST(Faults, AFailedConsistencyCheckIsAFailedVerification) {
#if !TALLISK_HAVE_TRANSFORM
  GTEST_SKIP() << "the exact divisions' checks are those of the kept transforms, which this build does not have";
#else
  on_one_processor pinned(true);
  setenv("TALLISK_FAULT", "4 5 0.1", 1);
  run_result run = run_program(TALLISK_FAULTY_BIN, {"--verify", "1000000"});
  unsetenv("TALLISK_FAULT");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("Assertion `"), std::string::npos) << run.err;
  const std::string verdict = "tallisk: verification FAILED: a consistency check of the computation failed (above)\n";
  ASSERT_GE(run.err.size(), verdict.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - verdict.size()), verdict);
#endif
}

}  // namespace
