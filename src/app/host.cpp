#include "app/host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#else
#include <thread>
#endif

namespace tallisk {

std::uint32_t host_round_speed(std::uint32_t mhz) {
  if (mhz < 1000) return mhz;
  return (mhz + 50) / 100 * 100;
}

namespace {

std::string_view trim(std::string_view s) {
  const char *blanks = " \t\r";
  std::size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

// The value of the first line "label<blanks>: value" with this exact label.
bool cpuinfo_field(std::string_view text, std::string_view label, std::string_view &value) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != label) continue;
    value = trim(line.substr(colon + 1));
    return true;
  }
  return false;
}

// The words of a line, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  while (!line.empty()) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    std::size_t end = line.find(' ', start);
    w.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) break;
    line = line.substr(end);
  }
  return w;
}

}  // namespace

bool host_cpuinfo_name(std::string_view cpuinfo, char (&name)[128]) {
  // x86:      "model name	: AMD EPYC 7763 64-Core Processor"
  // ARM (32): "Processor	: ARMv7 Processor rev 4 (v7l)"
  // POWER:    "cpu		: POWER9 (raw), altivec supported"
  for (std::string_view label : {"model name", "Processor", "cpu"}) {
    std::string_view value;
    if (!cpuinfo_field(cpuinfo, label, value)) continue;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) continue;
    std::size_t n = std::min(value.size(), sizeof name - 1);
    std::memcpy(name, value.data(), n);
    name[n] = '\0';
    return true;
  }
  return false;
}

bool host_cpuinfo_mhz(std::string_view cpuinfo, std::uint32_t &mhz) {
  // "cpu MHz		: 2445.414"
  std::string_view value;
  if (!cpuinfo_field(cpuinfo, "cpu MHz", value)) return false;
  std::string text(value);
  char *end;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(v > 0 && v < 4294967295.0)) return false;
  mhz = static_cast<std::uint32_t>(std::lround(v));
  return true;
}

// The platform layer: raise the priority; open, read and close the first
// processor's description; count the processors.  The speed is read in MHz
// into `procspeed`, which keeps its value when there is none.
namespace {

#if defined(_WIN32)

using description = HKEY;

void raise_priority() { SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS); }

bool open_description(description &key, std::string_view) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                       KEY_QUERY_VALUE, &key) == ERROR_SUCCESS;
}

void read_name(description &key, char (&name)[128]) {
  DWORD size = sizeof name;
  if (RegQueryValueExA(key, "ProcessorNameString", nullptr, nullptr, reinterpret_cast<LPBYTE>(name),
                       &size) != ERROR_SUCCESS)
    name[0] = '\0';
  name[sizeof name - 1] = '\0';  // a stored string need not end in a zero
}

void read_speed(description &key, std::uint32_t &procspeed) {
  DWORD size = sizeof procspeed;
  RegQueryValueExA(key, "~MHz", nullptr, nullptr, reinterpret_cast<LPBYTE>(&procspeed), &size);
}

void close_description(description &key) { RegCloseKey(key); }

unsigned processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

void details(host_facts &facts, std::string_view) {
  facts.kernel = "Windows";
  facts.online = processor_count();
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) facts.memory = status.ullTotalPhys;
  facts.model = facts.name;
}

unsigned processors_allowed(std::string_view) { return processor_count(); }

std::uint64_t memory_available(std::string_view) {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
}

#elif defined(__linux__)

struct description {
  std::string_view root;  // the caller's, which outlives the description
  std::string cpuinfo;
  char name[128];
};

// The file at `path` under the directory `root`.
bool read_file(std::string_view root, std::string_view path, std::string &text) {
  std::ifstream in(std::string(root).append(path));
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

// The text of the file up to its first blank line: /proc/cpuinfo's first
// processor, which the kernel writes out without the others': the whole
// file costs a multiple of it on many processors (bench/results/tuning.md).
bool read_first_block(std::string_view root, std::string_view path, std::string &text) {
  std::ifstream in(std::string(root).append(path), std::ios::binary);
  if (!in) return false;
  text.clear();
  char chunk[4096];
  std::size_t from = 0;
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    std::size_t blank = text.find("\n\n", from);
    if (blank != std::string::npos) {
      text.resize(blank + 1);
      break;
    }
    from = text.size() - 1;
  }
  return true;
}

// A nice value below 0; refused without privileges, which is fine.
void raise_priority() { (void)setpriority(PRIO_PROCESS, 0, -10); }

bool open_description(description &d, std::string_view root) {
  d.root = root;
  return read_first_block(root, "/proc/cpuinfo", d.cpuinfo) &&
         host_cpuinfo_name(d.cpuinfo, d.name);
}

void read_name(description &d, char (&name)[128]) { std::memcpy(name, d.name, sizeof name); }

// The base frequency where the kernel knows it, else the highest, both in kHz;
// else the current speed that cpuinfo shows.
void read_speed(description &d, std::uint32_t &procspeed) {
  for (const char *file : {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                           "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
    std::string text;
    if (!read_file(d.root, file, text)) continue;
    char *end;
    unsigned long long khz = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || khz == 0 || khz / 1000 > 0xffffffffu) continue;
    procspeed = static_cast<std::uint32_t>((khz + 500) / 1000);
    return;
  }
  host_cpuinfo_mhz(d.cpuinfo, procspeed);
}

void close_description(description &) {}

unsigned processor_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

void details(host_facts &facts, std::string_view root) {
  utsname u;
  if (uname(&u) == 0) facts.kernel = std::string(u.sysname) + " " + u.release;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  facts.online = online > 0 ? static_cast<unsigned>(online) : 0;
  std::string text;
  if (read_file(root, "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", text))
    facts.governor = std::string(trim(text.substr(0, text.find('\n'))));
  if (read_file(root, "/proc/cpuinfo", text)) {
    facts.virtual_machine = host_cpuinfo_hypervisor(text);
    std::string_view value;
    // x86's fields, or ARM's.
    if (cpuinfo_field(text, "model name", value) || cpuinfo_field(text, "Model", value)) facts.model = value;
    if (cpuinfo_field(text, "flags", value) || cpuinfo_field(text, "Features", value))
      for (std::string_view flag : words(value)) facts.flags.emplace_back(flag);
  }
  if (facts.virtual_machine != 1 && read_file(root, "/sys/hypervisor/type", text) &&
      !trim(text.substr(0, text.find('\n'))).empty())
    facts.virtual_machine = 1;
  if (read_file(root, "/proc/meminfo", text)) host_meminfo_field(text, "MemTotal", facts.memory);
}

bool has_word(std::string_view list, std::string_view word) {
  while (true) {
    std::size_t comma = list.find(',');
    if (list.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) return false;
    list = list.substr(comma + 1);
  }
}

// Calls visit(folder, v2) for the folders of this process's cgroup for the
// controller (a v1 hierarchy holding it, or the v2 one) and of the cgroups
// above it, as far as its mounts show them, its own first.
template <typename Visit>
void cgroup_folders(std::string_view root, std::string_view controller, Visit visit) {
  std::string cgroups, mounts;
  if (!read_file(root, "/proc/self/cgroup", cgroups) || !read_file(root, "/proc/self/mountinfo", mounts)) return;
  // "0::/path" for v2, "4:memory:/path" (or "4:cpu,cpuacct:/path") for v1.
  std::string_view v2, v1;
  bool have_v2 = false, have_v1 = false;
  for (std::string_view rest = cgroups; !rest.empty();) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    std::size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) v2 = path, have_v2 = true;
    else if (has_word(controllers, controller)) v1 = path, have_v1 = true;
  }
  // "36 35 0:30 / /sys/fs/cgroup/memory rw,... - cgroup cgroup rw,memory"
  for (std::string_view rest = mounts; !rest.empty();) {
    std::size_t eol = rest.find('\n');
    std::vector<std::string_view> w = words(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    std::size_t dash = std::find(w.begin(), w.end(), "-") - w.begin();
    if (w.size() < 5 || dash + 1 >= w.size()) continue;
    std::string_view type = w[dash + 1], mount_root = w[3], point = w[4];
    std::string_view path;
    bool is_v2 = type == "cgroup2";
    if (is_v2 && have_v2) path = v2;
    else if (type == "cgroup" && have_v1 && dash + 3 < w.size() && has_word(w[dash + 3], controller)) path = v1;
    else
      continue;
    // The cgroup's folder under the mount, which shows the tree from its root.
    std::string_view below;
    if (mount_root == "/") below = path;
    else if (path.substr(0, mount_root.size()) == mount_root &&
             (path.size() == mount_root.size() || path[mount_root.size()] == '/'))
      below = path.substr(mount_root.size());
    else
      continue;
    std::string folder = std::string(point) + std::string(below);
    while (folder.size() > point.size() && folder.back() == '/') folder.pop_back();
    for (;;) {
      visit(folder, is_v2);
      if (folder.size() <= point.size()) break;
      folder.erase(folder.rfind('/'));
      if (folder.size() < point.size()) break;
    }
  }
}

// The number at the start of `text` (below 2^62), or false.
bool leading_number(std::string_view text, std::uint64_t &value) {
  value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (std::uint64_t{1} << 62); i++)
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return i > 0 && value < (std::uint64_t{1} << 62);
}

// The smallest memory limit of this process's cgroup and the cgroups above
// it: cgroup v2's memory.max, v1's memory.limit_in_bytes ("max", and v1's
// near 2^63, are none).  0: none.
std::uint64_t cgroup_limit(std::string_view root) {
  std::uint64_t limit = 0;
  cgroup_folders(root, "memory", [&](const std::string &folder, bool v2) {
    std::string text;
    std::uint64_t bytes;
    if (read_file(root, folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), text) &&
        leading_number(text, bytes) && (limit == 0 || bytes < limit))
      limit = bytes;
  });
  return limit;
}

// The fewest processors' worth of time that the CPU quotas of this
// process's cgroup and those above it allow, rounded up: v2's cpu.max
// ("150000 100000"; "max 100000" is none), v1's cpu.cfs_quota_us over
// cpu.cfs_period_us (-1 is none).  0: no quota.
unsigned cgroup_processors(std::string_view root) {
  unsigned fewest = 0;
  cgroup_folders(root, "cpu", [&](const std::string &folder, bool v2) {
    std::string text, period_text;
    std::uint64_t quota = 0, period = 0;
    if (v2) {
      if (!read_file(root, folder + "/cpu.max", text) || !leading_number(text, quota)) return;
      std::size_t blank = text.find(' ');
      if (blank == std::string::npos || !leading_number(std::string_view(text).substr(blank + 1), period)) return;
    } else if (!read_file(root, folder + "/cpu.cfs_quota_us", text) || !leading_number(text, quota) ||
               !read_file(root, folder + "/cpu.cfs_period_us", period_text) || !leading_number(period_text, period)) {
      return;
    }
    if (quota == 0 || period == 0) return;
    std::uint64_t n = std::max<std::uint64_t>((quota + period - 1) / period, 1);
    if (fewest == 0 || n < fewest) fewest = static_cast<unsigned>(std::min<std::uint64_t>(n, 1u << 20));
  });
  return fewest;
}

unsigned processors_allowed(std::string_view root) {
  unsigned n = processor_count();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  unsigned quota = cgroup_processors(root);
  if (quota != 0 && quota < n) n = quota;
  return n;
}

std::uint64_t memory_available(std::string_view root) {
  std::string meminfo;
  std::uint64_t bytes = 0;
  if (read_file(root, "/proc/meminfo", meminfo)) host_meminfo_available(meminfo, bytes);
  std::uint64_t limit = cgroup_limit(root);
  if (limit != 0 && (bytes == 0 || limit < bytes)) bytes = limit;
  return bytes;
}

#else

struct description {};

void raise_priority() {}
bool open_description(description &, std::string_view) { return false; }
void read_name(description &, char (&name)[128]) { name[0] = '\0'; }
void read_speed(description &, std::uint32_t &) {}
void close_description(description &) {}

unsigned processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::uint64_t memory_available(std::string_view) { return 0; }

void details(host_facts &facts, std::string_view) { facts.online = processor_count(); }

unsigned processors_allowed(std::string_view) { return processor_count(); }

#endif

}  // namespace

// "MemAvailable:   23456789 kB"
bool host_meminfo_available(std::string_view meminfo, std::uint64_t &bytes) {
  return host_meminfo_field(meminfo, "MemAvailable", bytes);
}

bool host_meminfo_field(std::string_view meminfo, std::string_view label, std::uint64_t &bytes) {
  std::string_view value;
  if (!cpuinfo_field(meminfo, label, value)) return false;
  std::uint64_t kb = 0;
  std::size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) kb = kb * 10 + (value[i] - '0');
  if (i == 0 || trim(value.substr(i)) != "kB") return false;
  bytes = kb * 1024;
  return true;
}


// "flags		: fpu vme ... hypervisor lahf_lm ..."
int host_cpuinfo_hypervisor(std::string_view cpuinfo) {
  std::string_view flags;
  if (!cpuinfo_field(cpuinfo, "flags", flags)) return -1;
  while (!flags.empty()) {
    std::size_t end = flags.find_first_of(" \t");
    if (flags.substr(0, end) == "hypervisor") return 1;
    if (end == std::string_view::npos) break;
    flags = flags.substr(end + 1);
  }
  return 0;
}

std::uint64_t host_memory_available(std::string_view root) { return memory_available(root); }

unsigned host_processors_allowed(std::string_view root) { return processors_allowed(root); }

void GetProcessorName(host_facts *facts, std::string_view root) {
  description d;
  if (!open_description(d, root)) return;
  char name[128];
  // The speed in MHz: 0 until the platform delivers one, afterwards the
  // speed as printed.
  std::uint32_t procspeed = 0;
  read_name(d, name);
  read_speed(d, procspeed);
  std::printf("Processor Name: %s\n", name);
  procspeed = host_round_speed(procspeed);
  std::printf("Processor Speed: %d MHz\n", static_cast<int>(procspeed));
  close_description(d);
  if (facts) {
    facts->name = name;
    facts->speed = procspeed;
  }
}

host_facts host_report(std::string_view root) {
  host_facts facts;
  raise_priority();
  GetProcessorName(&facts, root);
  facts.count = processor_count();
  std::printf("Number of processors: %u\n", facts.count);
  return facts;
}

void host_details(host_facts &facts, std::string_view root) {
  details(facts, root);
  facts.allowed = processors_allowed(root);
}

}  // namespace tallisk
