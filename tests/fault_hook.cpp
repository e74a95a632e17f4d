// The fault hook of tallisk_faulty, the program that the fault-injection
// tests run: TALLISK_FAULT="<place> <occurrence> <where>" flips bit 4 of the
// byte at fraction <where> (0 to 1) of what the <occurrence>-th call at
// <place> (a fault_place, as a number; occurrence 0 is every call) computed.
// At the decision it makes the decision leave the bound out.
//
// Its checkpoint hook ends the process with SIGKILL once the
// TALLISK_STOP_AFTER-th checkpoint is safely on disk, as a kill or a power
// cut would, or with the signal TALLISK_STOP_SIGNAL names (2: an interrupt).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "sys/checkpoint.hpp"
#include "sys/faults.hpp"

namespace {

struct fault {
  int place = -1;
  long occurrence = 0;
  double where = 0.5;
};

const fault &configured() {
  static const fault f = [] {
    fault f;
    if (const char *text = std::getenv("TALLISK_FAULT"))
      std::sscanf(text, "%d %ld %lf", &f.place, &f.occurrence, &f.where);
    return f;
  }();
  return f;
}

std::atomic<long> calls{0};

}  // namespace

extern "C" void tallisk_fault_hook(int place, void *data, std::size_t bytes) {
  const fault &f = configured();
  if (place != f.place) return;
  if (f.occurrence != 0 && ++calls != f.occurrence) return;
  if (place == static_cast<int>(tallisk::fault_place::decision)) {
    *static_cast<bool *>(data) = true;
    return;
  }
  if (bytes == 0) return;
  auto at = static_cast<std::size_t>(f.where * static_cast<double>(bytes));
  if (at >= bytes) at = bytes - 1;
  static_cast<unsigned char *>(data)[at] ^= 0x10;
}

extern "C" void tallisk_checkpoint_hook(int saved) {
  static const long stop = [] {
    const char *text = std::getenv("TALLISK_STOP_AFTER");
    return text ? std::atol(text) : 0L;
  }();
  static const int sig = [] {
    const char *text = std::getenv("TALLISK_STOP_SIGNAL");
    return text ? std::atoi(text) : SIGKILL;
  }();
  if (stop > 0 && saved == stop) std::raise(sig);
}
