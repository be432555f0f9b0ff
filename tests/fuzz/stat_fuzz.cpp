// The /proc/PID/stat line parser. Reference: the name found with plain
// searches, the fields after it split on blanks and read with from_chars.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "processes/process_table.h"

namespace {

// The strict decimal form: an optional sign, then digits only, in range.
bool isInt64(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  int64_t value;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> expectedName(const std::string& stat) {
  const size_t open = stat.find('(');
  if (open == std::string::npos) return std::nullopt;
  const size_t close = stat.find(')', open + 1);
  if (close == std::string::npos) return std::nullopt;
  std::string rest = stat.substr(close + 1);
  // Blanks are space, tab and line feed; anything else stays in a field.
  for (char& c : rest) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  std::vector<std::string> words;
  for (size_t at = 0; at < rest.size() && words.size() < 4;) {
    const size_t start = rest.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const size_t end = std::min(rest.find(' ', start), rest.size());
    words.push_back(rest.substr(start, end - start));
    at = end;
  }
  while (words.size() < 4) words.emplace_back();
  if (words[0].size() != 1) return std::nullopt;
  for (int i = 1; i < 4; ++i) {
    if (!isInt64(words[i])) return std::nullopt;
  }
  return stat.substr(open + 1, close - open - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stat(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string_view> name = processes::statCommandName(stat);
  const std::optional<std::string> expected = expectedName(stat);
  FUZZ_CHECK(name.has_value() == expected.has_value());
  if (name) FUZZ_CHECK(*name == *expected);
  return 0;
}
