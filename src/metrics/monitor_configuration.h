#pragma once

#include <chrono>

#include "metrics/registry.h"

namespace metrics {

// What every polling monitor is started with; each monitor names it after
// itself (MonitorProcessesConfiguration, ...).
struct PollingMonitorConfiguration {
  std::chrono::nanoseconds PollInterval;
  metrics::Registry& Registry;
};

}  // namespace metrics
