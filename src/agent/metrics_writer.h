#pragma once

#include <string>
#include <string_view>

#include "common/ticker.h"
#include "metrics/registry.h"

// Replaces the metrics file once with a snapshot of the registry, through a
// temporary file in the same directory and a rename, so readers only ever
// see a complete file. Returns whether the file was replaced; on failure the
// metrics file is untouched and no temporary file is left.
bool writeMetricsFile(const std::string& metricsFilename, const metrics::Registry& registry);

// The temporary file's path for these digits: in the metrics file's
// directory, its base name with the digits in place of the last "*", or after
// it. Empty when no file can be made there (the path is the root).
std::string temporaryPath(const std::string& metricsFilename, std::string_view digits);

// Writes at every tick of signal, for ever. Failures are silent: the next
// tick simply tries again.
[[noreturn]] void writeMetrics(const std::string& metricsFilename,
                               const metrics::Registry& registry, Ticker& signal);
