// The results file: its fields as a script reads them, its hash against
// coreutils' sha256sum, and a file that is written whole or not at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "report.hpp"
#include "support.hpp"

using namespace tallisk;

namespace {

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder under /tmp, removed with what it holds.
struct scratch_folder {
  std::string path;
  scratch_folder() {
    char name[] = "/tmp/tallisk-report-XXXXXX";
    path = mkdtemp(name);
  }
  ~scratch_folder() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
  int entries() const {
    int n = 0;
    std::string listing = path + "/.count";
    EXPECT_EQ(std::system(("ls -A '" + path + "' | grep -vx .count | wc -l > '" + listing + "'").c_str()), 0);
    std::ifstream(listing) >> n;
    return n;
  }
};

// The SHA-256 that coreutils gives a text.
std::string coreutils_sha256(const std::string &text, const std::string &folder) {
  std::string in = folder + "/hash-in", out = folder + "/hash-out";
  std::ofstream(in) << text;
  EXPECT_EQ(std::system(("sha256sum < '" + in + "' > '" + out + "'").c_str()), 0);
  std::string hash;
  std::ifstream(out) >> hash;
  std::remove(in.c_str());
  std::remove(out.c_str());
  return hash;
}

}  // namespace

TEST(Report, LastDigitsPutBackTheDroppedZeros) {
  struct {
    const char *number;
    std::uint64_t digits;
    const char *last;
  } cases[] = {
      {"0.314e1", 2, "314"},
      {"0.31e1", 4, "31000"},
      {"0.3141592653589793238462643e1", 24, "92653589793238462643"},
      {"0.3141592653589793238462643e1", 30, "89793238462643000000"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(report_last_digits(c.number, c.digits), c.last);
  }
}

TEST(Report, FileIsWrittenWholeOrNotAtAll) {
  scratch_folder folder;
  std::string path = folder.path + "/results.json", reason;
  // New, then replaced; nothing else is left in the folder.
  ASSERT_TRUE(report_write(path, "{\"a\": 1}\n", reason)) << reason;
  ASSERT_TRUE(report_write(path, "{\"b\": 2}\n", reason)) << reason;
  EXPECT_EQ(read_text(path), "{\"b\": 2}\n");
  EXPECT_EQ(folder.entries(), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A folder that does not exist, a folder given as the file, a folder that
  // takes no new file: refused before the run, and no write either.
  std::string missing = folder.path + "/no/such.json";
  EXPECT_FALSE(report_can_write(missing, reason));
  EXPECT_EQ(reason, "No such file or directory");
  EXPECT_FALSE(report_write(missing, "x", reason));
  EXPECT_FALSE(report_can_write(folder.path, reason));
  EXPECT_EQ(reason, "Is a directory");
  if (geteuid() != 0) {
    chmod(folder.path.c_str(), 0500);
    EXPECT_FALSE(report_can_write(folder.path + "/new.json", reason));
    chmod(folder.path.c_str(), 0700);
  }
  // What is no regular file is written as it is.
  EXPECT_TRUE(report_can_write("/dev/null", reason));
  EXPECT_TRUE(report_write("/dev/null", "x", reason));
  EXPECT_TRUE(report_can_write("-", reason));
}

// The run that the README shows (a program test: it starts the binary):
// standard output as without the options, the
// verdict on stderr, and a results file that carries every field, its hash
// that of the printed line.
TEST(Program, VerifiedRunWritesEveryResultField) {
  scratch_folder folder;
  std::string path = folder.path + "/run.json";
  run_result plain = run_tallisk({"1000"});
  run_result run = run_tallisk({"--verify", "--json", path, "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string number = pi_reference(1000);
  EXPECT_EQ(run.out.substr(run.out.size() - number.size() - 1), number + "\n");
  EXPECT_EQ(run.out.substr(0, run.out.find("total")), plain.out.substr(0, plain.out.find("total")));
  EXPECT_EQ(run.err.rfind("tallisk: verified: hexadecimal digits ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("by BBP, the digits modulo three 61-bit primes, the SHA-256 of the 1000-digit number\n"),
            std::string::npos)
      << run.err;

  nlohmann::json doc = nlohmann::json::parse(read_text(path));
  for (const char *field :
       {"/schema", "/tallisk/version", "/tallisk/build/compiler", "/tallisk/build/flags", "/tallisk/build/gmp",
        "/tallisk/build/engine/name", "/tallisk/build/engine/flint", "/tallisk/build/engine/fft_small",
        "/tallisk/build/threads", "/host/processor/name", "/host/processor/speed_mhz", "/host/processor/count",
        "/host/kernel", "/host/online_cpus", "/host/governor", "/host/virtual_machine", "/run/digits", "/run/terms",
        "/run/depth", "/run/threads", "/run/runs", "/run/phases/sieve", "/run/phases/series", "/run/phases/division",
        "/run/phases/square_root", "/run/phases/final_product", "/run/phases/conversion", "/run/phases/writing",
        "/run/time_line", "/run/wall", "/run/cpu", "/run/peak_rss_bytes", "/result/sha256", "/result/last_digits",
        "/result/verification/passed", "/result/verification/line", "/result/verification/checks"}) {
    EXPECT_TRUE(doc.contains(nlohmann::json::json_pointer(field))) << field;
  }
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["run"]["digits"], 1000);
  EXPECT_EQ(doc["run"]["terms"], 70);
  EXPECT_EQ(doc["result"]["sha256"], coreutils_sha256(number, folder.path));
  EXPECT_EQ(doc["result"]["last_digits"], number.substr(number.size() - 22, 20));
  EXPECT_EQ(doc["result"]["verification"]["passed"], true);
  EXPECT_EQ(doc["result"]["verification"]["line"].get<std::string>() + "\n", run.err);
  EXPECT_EQ(doc["result"]["verification"]["checks"].size(), 3u);
  EXPECT_GE(doc["run"]["wall"].get<double>(), doc["run"]["time_line"].get<double>());
  EXPECT_GT(doc["run"]["peak_rss_bytes"].get<double>(), 1e6);

  // "-" is standard error, after the verdict; without --verify there is none.
  run_result to_stderr = run_tallisk({"--json=-", "100"});
  ASSERT_EQ(to_stderr.status, 0) << to_stderr.err;
  nlohmann::json doc2 = nlohmann::json::parse(to_stderr.err);
  EXPECT_TRUE(doc2["result"]["verification"].is_null());
  EXPECT_EQ(doc2["result"]["sha256"], coreutils_sha256(pi_reference(100), folder.path));
}
