#pragma once

#include <cstdint>
#include <string_view>

struct ParsedInt {
  int64_t value;  // on overflow the nearest limit, on other failures 0
  bool ok;
};

// Strict decimal: an optional '+' or '-', then one or more digits, nothing
// else (no blanks, no base prefix, no separators).
ParsedInt parseInt64(std::string_view text);
