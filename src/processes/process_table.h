#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace processes {

struct ProcessPaths {
  std::string proc = "/proc";
  std::string tunnelPidFile = "/home/zad-admin/tunnel.pid";
};

// The command name of a "/proc/PID/stat" line: the text between the first
// "(" and the next ")". None when there is no such pair, or when the fields
// after the name (a one-character state and three integers, separated by
// white space) do not parse: such a process may just have ended.
std::optional<std::string_view> statCommandName(std::string_view stat);

// Counts the processes under procRoot whose command name is exactly name.
// Entries that vanish or cannot be read while the directory is listed are
// left out; only a directory that cannot be listed fails.
Expected<int64_t> countProcessesNamed(const std::string& procRoot, std::string_view name);

// Whether procRoot holds an entry for pid.
bool processExists(const std::string& procRoot, int64_t pid);

}  // namespace processes
