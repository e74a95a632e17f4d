// Past the memory a run may hold: its large numbers in files.
//
// Once spill_start has run, every block of GMP's and FLINT's of
// spill_threshold bytes or more lives in a mapping of its own: of memory
// while the large blocks' room in memory allows, else of a file of its own
// in the scratch folder, mapped shared.  The file has no name (O_TMPFILE; where the file
// system cannot make one, it is unlinked as soon as it is made), so nothing
// is left behind however the run ends, SIGKILL included.  When memory is
// short (a cgroup's limit, the machine's), the kernel writes such pages
// back to their file and drops them, as it does with any file's, instead
// of ending the run: anonymous memory could only go to swap, and there may
// be none.  The products are split besides (pi_memory_plan), so that the
// pages one product touches at a time fit.
//
// Blocks that live only as long as a product (spill_short_scope) have a
// room of their own in memory first.
//
// The blocks in memory are never written to disk, and the kernel writes a
// file's pages back only when memory is short or they have been changed for
// a while: a run just past the memory writes little.  Smaller blocks stay
// in the heap.  Every block, large or small, carries a
// header of spill_header_bytes before it, which says which it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallisk {

constexpr std::size_t spill_threshold = std::size_t{64} << 10;

// Starts the mode, before the first allocation of GMP or FLINT, with `room`
// bytes in memory for the large blocks, and `short_room` more for those
// that live only as long as a product (spill_short_scope): checks that
// `folder` takes a file, and throws run_error when it does not.  On a
// platform without the mode (not Linux) it does nothing.
void spill_start(const std::string &folder, std::uint64_t room, std::uint64_t short_room = 0);

// While one is in scope, the calling thread's large blocks live only as
// long as a product (the engine's transforms, their room): they take the
// short-lived room in memory before a file.  In a file such a block's
// pages, changed over and over, were written back again and again.
class spill_short_scope {
 public:
  spill_short_scope();
  ~spill_short_scope();
  spill_short_scope(const spill_short_scope &) = delete;
  spill_short_scope &operator=(const spill_short_scope &) = delete;

 private:
  bool was_;
};
bool spill_active();

// Throws run_error when `folder` cannot take the scratch files (it is not a
// folder, or a file cannot be made in it): a --scratch that names one is
// refused before the run, whether or not the run comes to need it.
void spill_check(const std::string &folder);

// The allocation functions of the mode (sys/alloc.cpp hands GMP's and
// FLINT's to them): they end the run as the heap's do when a file cannot
// be made or grown (a full disk: "tallisk: the scratch folder is full").
// A large block that lives long and is read in order (the sieve) goes to a
// file first (memory_first false), leaving the room in memory to the
// numbers.
void *spill_allocate(std::size_t bytes, bool zeros = false, bool memory_first = true);
void *spill_reallocate(void *block, std::size_t bytes);
void spill_free(void *block);

// The scratch folder, once the mode has started.
const std::string &spill_folder();

// The bytes the process has read from and written to disk so far (Linux's
// /proc/self/io: the scratch files' pages among them); false where unknown.
bool spill_disk_bytes(std::uint64_t &read, std::uint64_t &written);

// The bytes in the scratch folder's files now, and at most so far.
std::uint64_t spill_bytes();
std::uint64_t spill_peak_bytes();

}  // namespace tallisk
