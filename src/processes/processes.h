#pragma once

#include <chrono>

#include "common/ticker.h"
#include "metrics/registry.h"
#include "processes/process_table.h"

namespace processes {

struct MonitorProcessesConfiguration {
  std::chrono::nanoseconds PollInterval;
  metrics::Registry& Registry;
};

struct monitorProcessesMetrics {
  metrics::Gauge CefClients;
};

// Registers "dmp_cefclient_processes" at 0.
monitorProcessesMetrics setup(metrics::Registry& registry);

// Counts the browser processes once every poll interval, the first time one
// interval after the start, in a thread of its own; returns at once.
void MonitorProcesses(const MonitorProcessesConfiguration& config, const ProcessPaths& paths = {});

[[noreturn]] void watchProcesses(monitorProcessesMetrics metrics, Ticker& processTimer,
                                 const ProcessPaths& paths);

// One pass: sets the gauge to the number of "cefclient" processes, or leaves
// it and says so when the process list cannot be read.
void countCefClients(monitorProcessesMetrics& metrics, const ProcessPaths& paths);

}  // namespace processes
