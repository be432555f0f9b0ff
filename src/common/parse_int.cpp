#include "common/parse_int.h"

#include <limits>

ParsedInt parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {.value = 0, .ok = false};
  // Accumulate the magnitude in unsigned arithmetic so that the most
  // negative value, whose magnitude has no positive int64, parses too.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return {.value = 0, .ok = false};
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;  // the rest must still be digits for this to be a range error
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow)
    return {.value = negative ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max(),
            .ok = false};
  return {.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude),
          .ok = true};
}
