#pragma once

#include <string>

namespace bench {

// Starts the agent's log follower and error counters on dir, appends the file
// lines to the followed log file in large writes, and returns once every line
// has been counted (0), or 1 when that cannot be done. The followed file is
// created in dir for the run and removed afterwards, so dir must hold no
// newer entry.
int followLog(const std::string& dir, const std::string& lines);

}  // namespace bench
