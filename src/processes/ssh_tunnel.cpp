#include <string>

#include "common/line_reader.h"
#include "common/logger.h"
#include "common/open_for_reading.h"
#include "common/parse_int.h"
#include "common/poll_loop.h"
#include "common/text.h"
#include "processes/processes.h"

namespace processes {

monitorSshTunnelMetrics setupSSH(metrics::Registry& registry) {
  return {registry.gauge("dmp_ssh_tunnel_status", "The status of the DMP SSH tunnel")};
}

void MonitorSshTunnel(const MonitorSshTunnelConfiguration& config, const ProcessPaths& paths) {
  watchSshTunnel(setupSSH(config.Registry), config.PollInterval, paths);
}

void watchSshTunnel(const monitorSshTunnelMetrics& metrics, std::chrono::nanoseconds interval,
                    const ProcessPaths& paths) {
  startPollLoop(interval, FirstPass::AfterFirstTick, checkSshTunnel, metrics, paths);
}

void checkSshTunnel(const monitorSshTunnelMetrics& metrics, const ProcessPaths& paths) {
  const Expected<UniqueFd, int> file = openForReading(paths.tunnelPidFile);
  if (!file) {
    logger::bare("Failed to open SSH pidfile\n");
    metrics.TunnelStatus.set(0);
    return;
  }
  LineReader lines(file->get());
  std::string_view line;
  while (lines.next(line)) {
    const std::string_view text = trimSpace(line);
    const ParsedInt pid = parseInt64(text);
    if (!pid.ok) {
      logger::bare("Failed to parse " + std::string(text) + " as pid\n");
      metrics.TunnelStatus.set(0);
    } else if (processExists(paths.proc, pid.value)) {
      metrics.TunnelStatus.set(1);
    } else {
      logger::bare("SSH Tunnel pid found, but no process with that pid\n");
      metrics.TunnelStatus.set(0);
    }
  }
}

}  // namespace processes
