#pragma once

#include <chrono>

#include "metrics/monitor_configuration.h"
#include "metrics/registry.h"
#include "processes/process_table.h"

namespace processes {

using MonitorProcessesConfiguration = metrics::PollingMonitorConfiguration;

struct monitorProcessesMetrics {
  metrics::Gauge CefClients;
};

// Registers "dmp_cefclient_processes" at 0.
monitorProcessesMetrics setup(metrics::Registry& registry);

// Registers the gauge and starts watchProcesses; returns at once.
void MonitorProcesses(const MonitorProcessesConfiguration& config, const ProcessPaths& paths = {});

// The loop: counts once every interval, the first time one interval after
// the start, on a thread of its own; returns at once.
void watchProcesses(const monitorProcessesMetrics& metrics, std::chrono::nanoseconds interval,
                    const ProcessPaths& paths);

// One pass: sets the gauge to the number of "cefclient" processes, or leaves
// it and says so when the process list cannot be read.
void countCefClients(const monitorProcessesMetrics& metrics, const ProcessPaths& paths);

}  // namespace processes
