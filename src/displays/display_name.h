#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace displays {

// The display name that a socket directory's entries point at: the entries
// are taken in ascending byte order, each turned into a name by replacing its
// first "X" with ":", and the last one wins. ":0" when there are none.
std::string chooseDisplayName(std::vector<std::string> socketNames);

// The entry names of a directory; none when it is missing or unreadable.
std::vector<std::string> directoryEntries(const std::string& dir);

struct DisplayAddress {
  std::string number;  // the digits as written: they name the socket and the Xauthority entry
  unsigned screen = 0;
};

// Only the local form ":N" or ":N.S" (decimal digits) is accepted: any other
// name, a host name in front included, is refused rather than sent over TCP.
std::optional<DisplayAddress> parseDisplayName(std::string_view name);

}  // namespace displays
