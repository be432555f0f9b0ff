#pragma once

#include <string>

#include "common/ticker.h"
#include "metrics/registry.h"

// Replaces the metrics file once with a snapshot of the registry, through a
// temporary file in the same directory and a rename, so readers only ever
// see a complete file. Returns whether the file was replaced; on failure the
// metrics file is untouched and no temporary file is left.
bool writeMetricsFile(const std::string& metricsFilename, const metrics::Registry& registry);

// Writes at every tick of signal, for ever. Failures are silent: the next
// tick simply tries again.
[[noreturn]] void writeMetrics(std::string metricsFilename, const metrics::Registry& registry,
                               Ticker& signal);
