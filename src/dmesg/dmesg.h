#pragma once

#include <string>
#include <vector>

#include "dmesg/kmesg.h"
#include "metrics/pattern_rule.h"
#include "metrics/registry.h"

namespace dmesg {

// Registers "dmp_gpu_errors" with its one series at 0 and returns the rules
// that raise it.
std::vector<Metric> setup(metrics::Registry& registry);

// Counts the known GPU driver errors in the kernel log, from the oldest
// record the kernel still holds. Runs in the calling thread until the device
// fails or ends; returns at once, after a message, when it cannot be opened.
void MonitorDmesg(metrics::Registry& registry, const DmesgPaths& paths = {});

void handleMessage(const DmesgMessage& message, const std::vector<Metric>& rules);

}  // namespace dmesg
