#include "processes/processes.h"

#include "common/logger.h"
#include "common/poll_loop.h"

namespace processes {

monitorProcessesMetrics setup(metrics::Registry& registry) {
  return {registry.gauge("dmp_cefclient_processes",
                         "The number of cefclient processes running on this player")};
}

void MonitorProcesses(const MonitorProcessesConfiguration& config, const ProcessPaths& paths) {
  watchProcesses(setup(config.Registry), config.PollInterval, paths);
}

void watchProcesses(const monitorProcessesMetrics& metrics, std::chrono::nanoseconds interval,
                    const ProcessPaths& paths) {
  startPollLoop(interval, FirstPass::AfterFirstTick, countCefClients, metrics, paths);
}

void countCefClients(const monitorProcessesMetrics& metrics, const ProcessPaths& paths) {
  const Expected<int64_t> found = countProcessesNamed(paths.proc, "cefclient");
  if (!found) {
    logger::bare("Failed to read process list\n");
    return;
  }
  metrics.CefClients.set(static_cast<double>(*found));
}

}  // namespace processes
