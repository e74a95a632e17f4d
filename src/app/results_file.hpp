// The file that --json writes: opened before the run, so that a target that
// cannot take the results is refused before any work, and written when the
// run ends, whole or not at all.
//
//  - "-" is standard error.
//  - A new or regular file is replaced: the text goes into a temporary in
//    the same folder (one with no name, where the file system allows it),
//    which is renamed over the target when complete.  A temporary with a
//    name is removed on every exit path this program controls and on the
//    signals that end a run.
//  - A link is followed only where the kernel's protected-symlinks rule
//    would follow it: not when it sits in a sticky folder that others may
//    write, unless its owner is the caller or the folder's owner.  A link to
//    a regular file replaces that file, and the link stays.
//  - A pipe, a device or a socket is written as it is, opened now; a pipe
//    that no process reads is refused.  A target that is this process's
//    standard output or standard error (/dev/stdout, say) is written to the
//    stream, after what is already there.
#pragma once

#include <string>
#include <utility>

namespace tallisk {

class results_file {
 public:
  // `suffix` ends the temporary's name where it needs one (".json" for the
  // results, ".txt" for the number).
  explicit results_file(std::string suffix = ".json") : suffix_(std::move(suffix)) {}
  results_file(const results_file &) = delete;
  results_file &operator=(const results_file &) = delete;
  ~results_file();

  // Opens `path` for the results; false, and the reason, when it cannot
  // take them.
  bool open(const std::string &path, std::string &reason);

  // Writes the text: true once it is all in place; false, and the reason,
  // with no temporary left behind.
  bool commit(std::string_view text, std::string &reason);

 private:
  enum class target { none, out, err, direct, replace };
  target kind_ = target::none;
  int fd_ = -1;          // the temporary, or the pipe or device
  int folder_ = -1;      // the folder of the file to replace
  std::string name_;     // the file's name in that folder
  std::string temp_;     // the temporary's name, when it has one
  bool anonymous_ = false;
  std::string suffix_;

  bool open_replace(int folder, const std::string &name, std::string &reason);
  void discard();
};

}  // namespace tallisk
