#pragma once

#include <chrono>

#include "common/ticker.h"
#include "metrics/registry.h"
#include "processes/process_table.h"

namespace processes {

struct MonitorSshTunnelConfiguration {
  std::chrono::nanoseconds PollInterval;
  metrics::Registry& Registry;
};

struct monitorSshTunnelMetrics {
  metrics::Gauge TunnelStatus;
};

// Registers "dmp_ssh_tunnel_status" at 0.
monitorSshTunnelMetrics setupSSH(metrics::Registry& registry);

// Checks the tunnel's pid file once every poll interval, the first time one
// interval after the start, in a thread of its own; returns at once.
void MonitorSshTunnel(const MonitorSshTunnelConfiguration& config, const ProcessPaths& paths = {});

[[noreturn]] void watchSshTunnel(monitorSshTunnelMetrics metrics, Ticker& processTimer,
                                 const ProcessPaths& paths);

// One pass: every line of the pid file sets the gauge (1 when a process with
// that id runs, else 0), so the last line decides; a file without lines
// leaves it as it was.
void checkSshTunnel(monitorSshTunnelMetrics& metrics, const ProcessPaths& paths);

}  // namespace processes
