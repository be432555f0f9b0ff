#pragma once

// The two process monitors, side by side: the browser process count
// (processes.cpp) and the SSH tunnel status (ssh_tunnel.cpp). Each start
// function registers its gauge and starts its loop, whose first pass comes
// one interval after the start, on a thread of its own, and returns at once.

#include <chrono>

#include "metrics/monitor_configuration.h"
#include "metrics/registry.h"
#include "processes/process_table.h"

namespace processes {

using MonitorProcessesConfiguration = metrics::PollingMonitorConfiguration;
using MonitorSshTunnelConfiguration = metrics::PollingMonitorConfiguration;

struct monitorProcessesMetrics {
  metrics::Gauge CefClients;
};
struct monitorSshTunnelMetrics {
  metrics::Gauge TunnelStatus;
};

// Register "dmp_cefclient_processes" and "dmp_ssh_tunnel_status" at 0.
monitorProcessesMetrics setup(metrics::Registry& registry);
monitorSshTunnelMetrics setupSSH(metrics::Registry& registry);

void MonitorProcesses(const MonitorProcessesConfiguration& config, const ProcessPaths& paths = {});
void MonitorSshTunnel(const MonitorSshTunnelConfiguration& config, const ProcessPaths& paths = {});

// The loops: one pass every interval.
void watchProcesses(const monitorProcessesMetrics& metrics, std::chrono::nanoseconds interval,
                    const ProcessPaths& paths);
void watchSshTunnel(const monitorSshTunnelMetrics& metrics, std::chrono::nanoseconds interval,
                    const ProcessPaths& paths);

// The browser count's pass: sets the gauge to the number of "cefclient"
// processes, or leaves it and says so when the process list cannot be read.
void countCefClients(const monitorProcessesMetrics& metrics, const ProcessPaths& paths);

// The tunnel's pass: every line of the pid file sets the gauge (1 when a
// process with that id runs, else 0), so the last line decides; a file
// without lines leaves it as it was.
void checkSshTunnel(const monitorSshTunnelMetrics& metrics, const ProcessPaths& paths);

}  // namespace processes
