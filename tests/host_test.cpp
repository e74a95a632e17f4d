// The host report: speed rounding, cpuinfo texts and cpufreq files from
// fixtures, and on this machine the program's opening lines.
#include <gtest/gtest.h>

#include <sched.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/host.hpp"
#include "support.hpp"

namespace tallisk {
namespace {

// Fixed cpuinfo and meminfo texts go straight to the parsers, while the functions that read files
// are given a temporary root directory holding small proc and sys trees. Those fixture tests share
// one path: make_root replaces the whole tree, then the host function is called with that root,
// and TearDown removes it. The real machine still shows through in places: the expected processor
// counts start from this process's affinity, and the last test compares a run of the program with
// /proc/cpuinfo.
TEST(Host, SpeedRounding) {
  // Below 1000 a speed prints as it is; from 1000 on it goes to the nearest hundred with halves
  // up. 2450 giving 2500 rules out rounding halves to even, which would give 2400.
  struct {
    std::uint32_t mhz, printed;
  } cases[] = {{0, 0},       {999, 999},   {1000, 1000}, {1049, 1000}, {1050, 1100},
               {1149, 1100}, {2050, 2100}, {2394, 2400}, {2449, 2400}, {2450, 2500}};
  for (auto [mhz, printed] : cases) EXPECT_EQ(host_round_speed(mhz), printed) << mhz;
}

// The two blocks differ in speed, so a reader that goes on past the first one shows up as 3000 in
// place of 2445.514.
const char x86_cpuinfo[] =
    "processor\t: 0\n"
    "vendor_id\t: AuthenticAMD\n"
    "cpu family\t: 25\n"
    "model name\t: AMD EPYC 7763 64-Core Processor\n"
    "cpu MHz\t\t: 2445.514\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: AMD EPYC 7763 64-Core Processor\n"
    "cpu MHz\t\t: 3000.000\n";

// aarch64 names no processor at all.
const char arm64_cpuinfo[] =
    "processor\t: 0\n"
    "BogoMIPS\t: 50.00\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\n"
    "CPU implementer\t: 0x41\n"
    "CPU part\t: 0xd0c\n";

// `Processor` with a capital holds the name and `processor` the index, so a reader has to keep the
// two apart. There is no MHz field, which is why the speed line for this text says 0.
const char arm32_cpuinfo[] =
    "Processor\t: ARMv7 Processor rev 4 (v7l)\n"
    "processor\t: 0\n"
    "BogoMIPS\t: 38.40\n";

// The name stands under `cpu`, a key that holds a bare number in one of the cases below; the value
// decides whether it is a name.
const char power_cpuinfo[] =
    "processor\t: 0\n"
    "cpu\t\t: POWER9 (raw), altivec supported\n"
    "clock\t\t: 2166.000000MHz\n";

TEST(Host, NamesFromCpuinfo) {
  struct {
    std::string text;
    const char *name;  // nullptr: no name
  } cases[] = {
      {x86_cpuinfo, "AMD EPYC 7763 64-Core Processor"},
      {arm64_cpuinfo, nullptr},
      {arm32_cpuinfo, "ARMv7 Processor rev 4 (v7l)"},
      {power_cpuinfo, "POWER9 (raw), altivec supported"},
      {"cpu\t: 0\n", nullptr},  // numeric values name nothing
      {"model name\t:   \n", nullptr},
      {"", nullptr},
  };
  for (auto &c : cases) {
    // The buffer is compared only where a name is expected, so what it holds after a false return
    // is left open.
    char name[128] = "unchanged";
    bool found = host_cpuinfo_name(c.text, name);
    EXPECT_EQ(found, c.name != nullptr) << c.text;
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
  // A name too long for the buffer is cut, not refused: of 200 characters 127 remain, and the last
  // of the 128 bytes is the terminator.
  std::string long_name(200, 'x');
  char name[128];
  ASSERT_TRUE(host_cpuinfo_name("model name : " + long_name + "\n", name));
  EXPECT_EQ(std::string(name), long_name.substr(0, 127));

  // 2445.514 is rounded to the nearest whole number, 2446. The second call finds no speed, since
  // BogoMIPS does not count as one, and must leave the earlier value in place.
  std::uint32_t mhz = 7;
  EXPECT_TRUE(host_cpuinfo_mhz(x86_cpuinfo, mhz));
  EXPECT_EQ(mhz, 2446u);
  EXPECT_FALSE(host_cpuinfo_mhz(arm64_cpuinfo, mhz));
  EXPECT_EQ(mhz, 2446u);
}

// A root directory with the given files, for the host report to read.
class HostFixture : public ::testing::Test {
 protected:
  // The old tree goes first, so that no file of an earlier case serves a later one. The process id
  // keeps test processes running side by side apart. Paths must be relative, because joining an
  // absolute one would drop the root. With no files the root itself does not exist, which is a
  // case of its own for the readers.
  void make_root(const std::map<std::string, std::string> &files) {
    root = std::filesystem::temp_directory_path() / ("tallisk-host-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    for (auto &[path, text] : files) {
      std::filesystem::create_directories((root / path).parent_path());
      std::ofstream(root / path) << text;
    }
  }
  // Returns what the report printed, or an empty string if it printed nothing. googletest allows
  // one capture of stdout at a time, so this must not be called inside another.
  std::string processor_lines() {
    testing::internal::CaptureStdout();
    GetProcessorName(nullptr, root.string());
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // Runs after a failed assertion too. Removing a path that does not exist is no error, which the
  // cases without files rely on.
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

TEST_F(HostFixture, SpeedSources) {
  const std::string cpufreq = "sys/devices/system/cpu/cpu0/cpufreq/";
  const std::string name = "Processor Name: AMD EPYC 7763 64-Core Processor\n";
  // Only the first processor's block is read: one whose blank line ends
  // across the reads' 4096 bytes, and a second block of another speed.
  const std::string head = "processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor\nflags\t\t: ";
  const std::string tail = "\ncpu MHz\t\t: 2445.514\n";
  // The filler brings the first block to exactly 4096 bytes, its last newline included. The
  // newline of the blank line is then byte 4097, so a search within each read alone would miss the
  // pair.
  const std::string long_first = head + std::string(4096 - head.size() - tail.size(), 'f') + tail +
                                 "\nprocessor\t: 1\nmodel name\t: AMD EPYC 7763 64-Core Processor\ncpu MHz\t\t: 3000.000\n";
  // The sources in order of preference: base_frequency, then cpuinfo_max_freq, then the cpuinfo
  // text. The cpufreq files count in kHz, so 2450000 is 2450 MHz and prints as 2500; 3529000
  // prints as 3500; 2445.514 from cpuinfo becomes 2446 and prints as 2400. Without a name nothing
  // is printed, even where a speed is known.
  struct {
    std::map<std::string, std::string> files;
    std::string lines;
  } cases[] = {
      {{{"proc/cpuinfo", x86_cpuinfo},
        {cpufreq + "base_frequency", "2450000\n"},
        {cpufreq + "cpuinfo_max_freq", "3529000\n"}},
       name + "Processor Speed: 2500 MHz\n"},
      {{{"proc/cpuinfo", x86_cpuinfo}, {cpufreq + "cpuinfo_max_freq", "3529000\n"}},
       name + "Processor Speed: 3500 MHz\n"},
      {{{"proc/cpuinfo", x86_cpuinfo}}, name + "Processor Speed: 2400 MHz\n"},
      {{{"proc/cpuinfo", long_first}}, name + "Processor Speed: 2400 MHz\n"},
      {{{"proc/cpuinfo", arm32_cpuinfo}},
       "Processor Name: ARMv7 Processor rev 4 (v7l)\nProcessor Speed: 0 MHz\n"},
      {{{"proc/cpuinfo", arm64_cpuinfo}, {cpufreq + "cpuinfo_max_freq", "2000000\n"}}, ""},
      {{}, ""},
  };
  for (auto &c : cases) {
    make_root(c.files);
    EXPECT_EQ(processor_lines(), c.lines);
  }
}

// The memory a run may have: MemAvailable, or the limit of the process's
// cgroup or of one above it when smaller, found through the mounts.
TEST_F(HostFixture, MemoryAvailableUnderACgroup) {
  const std::string meminfo = "MemTotal:  24589364 kB\nMemAvailable:  20000000 kB\n";
  const std::uint64_t available = 20000000ull * 1024;
  // In a mountinfo line the fourth field is the directory of the file system that is mounted, the
  // fifth is where, and the type follows the lone dash. A cgroup's directory is the mount point
  // plus its path with that fourth field taken off the front.
  const std::string v2_mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // Both mounts have the type cgroup, and the cpu one comes first, so the right one has to be
  // picked by the controller among its last options.
  const std::string v1_mounts =
      "31 1 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "32 1 0:28 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";
  // The smallest value on the way up wins. For /a/b the own file says max, so 104857600 from /a
  // holds. In the container /machine/c1 less the mount's root leaves nothing, and memory.max is
  // read at the mount point itself. The huge v1 number needs no special case to give the expected
  // result, being larger than the available memory.
  struct {
    const char *why;
    std::map<std::string, std::string> files;
    std::uint64_t bytes;
  } cases[] = {
      {"v2, the process's own limit",
       {{"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/job/memory.max", "41943040\n"}},
       41943040},
      {"v2, none of its own but its parent's",
       {{"proc/self/cgroup", "0::/a/b\n"}, {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"}, {"sys/fs/cgroup/a/memory.max", "104857600\n"}},
       104857600},
      {"v2, a limit above the available memory",
       {{"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/job/memory.max", "99999999999999\n"}},
       available},
      {"v2 in a container: the mount shows the process's cgroup as its root",
       {{"proc/self/cgroup", "0::/machine/c1\n"},
        {"proc/self/mountinfo", "30 1 0:26 /machine/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/memory.max", "52428800\n"}},
       52428800},
      {"v1 in a hybrid layout, the v2 tree without the controller",
       {{"proc/self/cgroup", "4:memory:/job\n1:cpu:/\n0::/\n"},
        {"proc/self/mountinfo", v1_mounts + "33 1 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "41943040\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       41943040},
      {"v1 without a limit",
       {{"proc/self/cgroup", "4:memory:/job\n"}, {"proc/self/mountinfo", v1_mounts},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"}},
       available},
      {"no cgroup files", {}, available},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.why);
    // Added to every case, the one without cgroup files included, so there is always an available
    // figure to fall back on.
    c.files["proc/meminfo"] = meminfo;
    make_root(c.files);
    EXPECT_EQ(host_memory_available(root.string()), c.bytes);
  }
}

// The processors --threads 0 takes: the affinity's, and no more than the
// CPU quota of the process's cgroup or of one above it gives time for.
TEST_F(HostFixture, ProcessorsUnderACpuQuota) {
  // The affinity comes from the kernel and not from the root, so the expected counts are built on
  // it and hold on a machine with a single processor too.
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  const unsigned affinity = static_cast<unsigned>(CPU_COUNT(&own));
  const std::string v2_mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // The controllers are a comma-separated list here, in the mount point, the options and the
  // cgroup file alike, so `cpu` has to be found as one entry of it.
  const std::string v1_mount = "31 1 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
  // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 50000 / 100000 gives 1 and
  // not 0. A quota of `max` in v2 or -1 in v1 sets no limit.
  struct {
    const char *why;
    std::map<std::string, std::string> files;
    unsigned processors;
  } cases[] = {
      {"v2, one and a half processors' time: two",
       {{"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/job/cpu.max", "150000 100000\n"}},
       std::min(affinity, 2u)},
      {"v2, none of its own, its parent's one",
       {{"proc/self/cgroup", "0::/a/b\n"}, {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       1},
      {"v1, the quota over the period",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/job\n"}, {"proc/self/mountinfo", v1_mount},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 without a quota",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/job\n"}, {"proc/self/mountinfo", v1_mount},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       affinity},
      {"a quota larger than the affinity", {{"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/job/cpu.max", "100000000 100000\n"}},
       affinity},
      {"no cgroup files", {}, affinity},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.why);
    make_root(c.files);
    EXPECT_EQ(host_processors_allowed(root.string()), c.processors);
  }
}

// What the results file says of the machine, from the kernel's files: the
// first processor's model and flags (x86's fields, or ARM's), the memory,
// and the processors the process may use under a quota.
TEST_F(HostFixture, DetailsForTheResultsFile) {
  const std::string mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // The two blanks before avx512f must not yield an empty flag, and the second block's flags must
  // not be added to the first's. The quota of one whole period allows one processor whatever the
  // affinity.
  make_root({{"proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor\n"
                              "flags\t\t: fpu avx2  avx512f\n\nprocessor\t: 1\nflags\t\t: other\n"},
             {"proc/meminfo", "MemTotal:       24589364 kB\nMemAvailable:   23456789 kB\n"},
             {"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", mount},
             {"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}});
  host_facts facts;
  host_details(facts, root.string());
  EXPECT_EQ(facts.model, "AMD EPYC 7763 64-Core Processor");
  EXPECT_EQ(facts.flags, (std::vector<std::string>{"fpu", "avx2", "avx512f"}));
  EXPECT_EQ(facts.memory, 24589364ull * 1024);
  EXPECT_EQ(facts.allowed, 1u);
  // This replaces the first tree, so meminfo is gone and the memory stays 0. The allowed count is
  // not checked, since without a quota it depends on the machine.
  make_root({{"proc/cpuinfo", "processor\t: 0\nFeatures\t: fp asimd sve\n"}});
  host_facts arm;
  host_details(arm, root.string());
  EXPECT_EQ(arm.model, "");
  EXPECT_EQ(arm.flags, (std::vector<std::string>{"fp", "asimd", "sve"}));
  EXPECT_EQ(arm.memory, 0u);
}

// The opening lines of a real run, against what this machine says of itself.
// The lines of /proc/meminfo as Linux writes them.
TEST(Host, MemoryAvailableFromMeminfo) {
  // On failure the expected bytes are the 0 set before the call, so a number read ahead of a wrong
  // unit, such as the 12 of `12 MB`, must not reach the caller.
  struct {
    const char *text;
    bool found;
    std::uint64_t bytes;
  } cases[] = {
      {"MemTotal:       24589364 kB\nMemFree:        22123456 kB\nMemAvailable:   23456789 kB\n", true,
       23456789ull * 1024},
      {"MemTotal:       24589364 kB\n", false, 0},          // kernels before 3.14
      {"MemAvailable:   12 MB\n", false, 0},                 // not the kernel's unit
      {"MemAvailable:\n", false, 0},
  };
  for (auto &c : cases) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(host_meminfo_available(c.text, bytes), c.found) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
  EXPECT_GT(host_memory_available(), 0u);  // this machine's, on Linux
}

// Three answers: 1 with the flag, 0 with a flags line that lacks it, even an empty one, and -1
// where there is no such line to judge by.
TEST(Host, HypervisorFromCpuinfoFlags) {
  struct {
    const char *text;
    int vm;
  } cases[] = {
      {"model name\t: X\nflags\t\t: fpu vme hypervisor lahf_lm\n", 1},
      {"flags\t\t: fpu vme lahf_lm hypervisor\n", 1},
      {"flags\t\t: fpu nohypervisor hypervisor_x\n", 0},  // whole flags only
      {"flags\t\t:\n", 0},
      {"processor\t: 0\nFeatures\t: fp asimd\n", -1},  // AArch64 tells nothing
  };
  for (auto &c : cases) EXPECT_EQ(host_cpuinfo_hypervisor(c.text), c.vm) << c.text;
}

TEST(Host, ProgramOpensWithThisMachine) {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model;
  unsigned processors = 0;
  while (std::getline(in, line)) {
    if (line.rfind("processor", 0) == 0) processors++;
    if (model.empty() && line.rfind("model name", 0) == 0) {
      // Some brand strings carry blanks around the name; the report trims them.
      model = line.substr(line.find(':') + 1);
      // A value of blanks alone ends up empty: the first erase takes everything, and in the second
      // npos + 1 wraps to 0. The next model name line is then tried.
      model.erase(0, model.find_first_not_of(" \t"));
      model.erase(model.find_last_not_of(" \t\r") + 1);
    }
  }
  run_result run = run_tallisk({"0"});
  std::string count = "Number of processors: " + std::to_string(processors) + "\n";
  if (model.empty()) {
    EXPECT_EQ(run.out.substr(0, count.size()), count);
  } else {
    std::string name = "Processor Name: " + model.substr(0, 127) + "\n";
    // Fatal, because the offsets below are counted from the end of this line.
    ASSERT_EQ(run.out.substr(0, name.size()), name);
    // The speed's digits are not compared, only the line's 17-character label; its newline tells
    // where the processor count must begin.
    std::size_t speed_end = run.out.find('\n', name.size()) + 1;
    EXPECT_EQ(run.out.substr(name.size(), 17), "Processor Speed: ");
    EXPECT_EQ(run.out.substr(speed_end, count.size()), count);
  }
  EXPECT_EQ(static_cast<long>(processors), sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace
}  // namespace tallisk
