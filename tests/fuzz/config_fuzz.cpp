// The display configuration file. Reference: each line read as documented
// (the word DISPLAYS, the rest parsed as a strict decimal checked with
// from_chars), the file's lines split by the reference splitter; the gauge
// is the last DISPLAYS line's value, 1 without one.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/text.h"
#include "displays/configured_outputs.h"
#include "fuzz_input.h"
#include "reference_lines.h"

namespace {

ParsedInt referenceParse(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return {0, false};
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (error == std::errc::result_out_of_range)
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            false};
  return {value, true};
}

std::optional<ParsedInt> referenceLineValue(std::string_view line) {
  line = trimSpace(line);
  if (line.substr(0, 8) != "DISPLAYS") return std::nullopt;
  // Without the one space the whole line is parsed, and so fails.
  if (line.substr(0, 9) == "DISPLAYS ") line.remove_prefix(9);
  return referenceParse(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  double expected = 1;
  for (const std::string_view line : fuzz::referenceLines(text)) {
    const std::optional<ParsedInt> value = displays::displaysLineValue(line);
    const std::optional<ParsedInt> reference = referenceLineValue(line);
    FUZZ_CHECK(value.has_value() == reference.has_value());
    if (!value) continue;
    FUZZ_CHECK(value->ok == reference->ok && value->value == reference->value);
    expected = static_cast<double>(value->value);
  }
  const fuzz::MemoryFile file(text);
  metrics::Registry registry;
  metrics::Gauge gauge = registry.gauge("dmp_configured_outputs", "h");
  gauge.set(-7);
  displays::readConfiguredOutputs(file.path(), gauge);
  FUZZ_CHECK(gauge.value() == expected);
  return 0;
}
