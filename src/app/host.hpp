// Host report: the process asks for a raised priority, then the run opens
// with the processor's name, speed and count.
//
// The report is written against a small platform layer with the shape of the
// Windows registry calls: open the first processor's description, read its
// name and speed, close it, and count the processors.  On Windows the layer
// is those calls; on Linux the description is /proc/cpuinfo with the cpufreq
// files; elsewhere the description never opens and only the count is printed.
// Nothing here is fatal and nothing here touches the computation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

// What the report printed, and what else a results file says of the host.
struct host_facts {
  std::string name;          // the processor's name as printed; "" when not printed
  std::uint32_t speed = 0;   // its speed in MHz as printed; 0 when not printed
  unsigned count = 0;        // the processor count as printed
  std::string kernel;        // "Linux 6.1.0-18-amd64"; "" when unknown
  unsigned online = 0;       // processors online now
  std::string governor;      // cpu0's frequency governor; "" when unreadable
  int virtual_machine = -1;  // 1 in a virtual machine, 0 not, -1 unknown
  std::uint64_t memory = 0;  // the machine's memory in bytes; 0 when unknown
  std::string model;         // the processor's model as the kernel names it; "" when unknown
  std::vector<std::string> flags;  // its feature flags as the kernel lists them
  unsigned allowed = 0;      // processors this process may run on (host_processors_allowed)
};

// `root`, wherever it is taken: on Linux the directory that /proc and /sys
// are read under ("" for the real ones); tests point it at fixtures.

// Raises the priority, prints the name and speed lines (when the processor
// description can be read) and the processor count line, and returns what it
// printed.
host_facts host_report(std::string_view root = {});

// Prints "Processor Name: ..." and "Processor Speed: ... MHz", or nothing when
// the description cannot be opened; records what it printed in `facts`.
void GetProcessorName(host_facts *facts = nullptr, std::string_view root = {});

// The kernel, online processors, governor and virtual machine of `facts`.
void host_details(host_facts &facts, std::string_view root = {});

// Whether a /proc/cpuinfo text shows a hypervisor: 1 when the first "flags"
// field holds "hypervisor", 0 when it does not, -1 without such a field.
int host_cpuinfo_hypervisor(std::string_view cpuinfo);

// Speeds from 1000 MHz on, to the nearest 100 MHz (50 rounds up).
std::uint32_t host_round_speed(std::uint32_t mhz);

// The processor's name in a /proc/cpuinfo text: the first "model name" field,
// else the first "Processor" or "cpu" field (other architectures), trimmed;
// an empty or purely numeric value names nothing.  Cut to 127 bytes.
bool host_cpuinfo_name(std::string_view cpuinfo, char (&name)[128]);

// The first "cpu MHz" field of a /proc/cpuinfo text, to the nearest MHz.
bool host_cpuinfo_mhz(std::string_view cpuinfo, std::uint32_t &mhz);

// The memory that new work can have without swapping, in bytes, or 0 when
// the platform does not tell: on Linux, MemAvailable of /proc/meminfo or
// the memory limit of the process's cgroup (v2 or v1, the smallest of its
// own and those above it), whichever is smaller.
std::uint64_t host_memory_available(std::string_view root = {});

// The processors this process may run on: on Linux those of its CPU
// affinity, and no more than the CPU quota of its cgroup (v2 or v1, the
// smallest of its own and those above it) gives time for, rounded up;
// elsewhere every processor.  At least 1.
unsigned host_processors_allowed(std::string_view root = {});

// The MemAvailable field of a /proc/meminfo text, in bytes.
bool host_meminfo_available(std::string_view meminfo, std::uint64_t &bytes);
// Any field of /proc/meminfo in kB ("MemTotal"), as bytes; false without it.
bool host_meminfo_field(std::string_view meminfo, std::string_view label, std::uint64_t &bytes);

}  // namespace tallisk
