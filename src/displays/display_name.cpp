#include "displays/display_name.h"

#include <algorithm>
#include <charconv>

#include "common/directory_reader.h"

namespace displays {

std::string chooseDisplayName(std::vector<std::string> socketNames) {
  std::sort(socketNames.begin(), socketNames.end());
  std::string name = ":0";
  for (const std::string& entry : socketNames) {
    name = entry;
    const size_t x = name.find('X');
    if (x != std::string::npos) name[x] = ':';
  }
  return name;
}

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  const UniqueFd fd = openDirectory(dir);
  if (!fd) return names;
  DirectoryReader entries(fd.get());
  while (const char* name = entries.next()) names.emplace_back(name);
  return names;
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<DisplayAddress> parseDisplayName(std::string_view name) {
  if (name.empty() || name[0] != ':') return std::nullopt;
  name.remove_prefix(1);
  const size_t dot = name.find('.');
  const std::string_view number = name.substr(0, dot);
  if (!allDigits(number)) return std::nullopt;
  DisplayAddress address{std::string(number), 0};
  if (dot != std::string_view::npos) {
    const std::string_view screen = name.substr(dot + 1);
    if (!allDigits(screen)) return std::nullopt;
    const auto [end, err] =
        std::from_chars(screen.data(), screen.data() + screen.size(), address.screen);
    if (err != std::errc() || end != screen.data() + screen.size()) return std::nullopt;
  }
  return address;
}

}  // namespace displays
