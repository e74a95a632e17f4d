// What a run with --checkpoint says of its folder on standard error: on
// SIGINT or SIGTERM, how many pieces it keeps there and how to go on; when
// it takes pieces up, which.
#pragma once

#include <string>
#include <vector>

#include "sys/checkpoint.hpp"

namespace tallisk {

// From now on SIGINT and SIGTERM print "tallisk: interrupted: N pieces kept
// in DIR; run the same command to go on", run the last rites (no named
// temporary stays) and end the process by the signal.  The store must live
// until the process ends.
void resume_on_interrupt(const ckpt_store &store);

// "tallisk: resuming from DIR: ..." for the pieces a folder held when it
// was opened; "" when it held none.
std::string resume_line(const std::string &dir, const std::vector<std::string> &found, std::int64_t terms);

}  // namespace tallisk
