#pragma once

// The Ayuda player's status as its control port reports it: the last run of
// its forward-and-store worker, its download queue and its version.

#include <chrono>

#include "ayuda/net/control_port.h"
#include "metrics/monitor_configuration.h"
#include "metrics/registry.h"

namespace ayuda {

using MonitorAyudaStatusConfiguration = metrics::PollingMonitorConfiguration;

struct monitorAyudaStatusMetrics {
  metrics::GaugeFamily& lastWorkerRun;
  metrics::Gauge downloadQueueFiles;
  metrics::GaugeFamily& playerVersion;
};

// Registers the families and starts watchStatus; returns at once.
void MonitorAyudaStatus(const MonitorAyudaStatusConfiguration& config,
                        const AyudaControlPort& port = {});

monitorAyudaStatusMetrics setupAyudaStatus(metrics::Registry& registry);

// The loop, on a thread of its own: polls at once, then once every
// interval; returns at once.
void watchStatus(const monitorAyudaStatusMetrics& metrics, std::chrono::nanoseconds interval,
                 const AyudaControlPort& port = {});

// One poll: asks for the network information, then, if that worked, for the
// player information, and sets all three families only when both replies
// decoded. Returns whether they did.
bool pollStatus(const monitorAyudaStatusMetrics& metrics, const AyudaControlPort& port = {});

}  // namespace ayuda
