#pragma once

#include <chrono>

#include "metrics/monitor_configuration.h"
#include "metrics/registry.h"
#include "processes/process_table.h"

namespace processes {

using MonitorSshTunnelConfiguration = metrics::PollingMonitorConfiguration;

struct monitorSshTunnelMetrics {
  metrics::Gauge TunnelStatus;
};

// Registers "dmp_ssh_tunnel_status" at 0.
monitorSshTunnelMetrics setupSSH(metrics::Registry& registry);

// Registers the gauge and starts watchSshTunnel; returns at once.
void MonitorSshTunnel(const MonitorSshTunnelConfiguration& config, const ProcessPaths& paths = {});

// The loop: checks the tunnel's pid file once every interval, the first time
// one interval after the start, on a thread of its own; returns at once.
void watchSshTunnel(const monitorSshTunnelMetrics& metrics, std::chrono::nanoseconds interval,
                    const ProcessPaths& paths);

// One pass: every line of the pid file sets the gauge (1 when a process with
// that id runs, else 0), so the last line decides; a file without lines
// leaves it as it was.
void checkSshTunnel(const monitorSshTunnelMetrics& metrics, const ProcessPaths& paths);

}  // namespace processes
