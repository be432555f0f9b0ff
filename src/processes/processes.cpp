#include "processes/processes.h"

#include <memory>
#include <thread>

#include "common/logger.h"

namespace processes {

monitorProcessesMetrics setup(metrics::Registry& registry) {
  return {registry.gauge("dmp_cefclient_processes",
                         "The number of cefclient processes running on this player")};
}

void MonitorProcesses(const MonitorProcessesConfiguration& config, const ProcessPaths& paths) {
  monitorProcessesMetrics metrics = setup(config.Registry);
  auto processTimer = std::make_unique<Ticker>(config.PollInterval);
  std::thread([metrics, processTimer = std::move(processTimer), paths] {
    watchProcesses(metrics, *processTimer, paths);
  }).detach();
}

void watchProcesses(monitorProcessesMetrics metrics, Ticker& processTimer,
                    const ProcessPaths& paths) {
  for (;;) {
    processTimer.wait();
    countCefClients(metrics, paths);
  }
}

void countCefClients(monitorProcessesMetrics& metrics, const ProcessPaths& paths) {
  const ProcessCount found = countProcessesNamed(paths.Proc, "cefclient");
  if (!found.ok) {
    logger::bare("Failed to read process list\n");
    return;
  }
  metrics.CefClients.set(static_cast<double>(found.count));
}

}  // namespace processes
