#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/parse_int.h"
#include "metrics/registry.h"

namespace displays {

// What one line of the display configuration file says: nothing unless the
// line, trimmed, begins with "DISPLAYS"; then the parse of the rest after
// "DISPLAYS " (or of the whole trimmed line without that one space).
std::optional<ParsedInt> displaysLineValue(std::string_view line);

// Reads the configuration file once and sets the gauge: 1 when the file does
// not exist, else the value of the last "DISPLAYS" line (1 without one). A
// file that cannot be opened for another reason leaves the gauge alone.
void readConfiguredOutputs(const std::string& path, const metrics::Gauge& configuredOutputs);

}  // namespace displays
