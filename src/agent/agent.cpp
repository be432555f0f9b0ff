// The entry point: chooses the profile from the host name, reads the command
// line, creates the registry, starts every monitor and the metrics file
// writer, then waits for ever.
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/command_line.h"
#include "agent/metrics_writer.h"
#include "agent/profile.h"
#include "ayuda/db/ayuda-db.h"
#include "ayuda/log/ayuda.h"
#include "ayuda/net/ayuda-net.h"
#include "common/logger.h"
#include "common/ticker.h"
#include "displays/displays.h"
#include "dmesg/dmesg.h"
#include "metrics/registry.h"
#include "processes/processes.h"
#include "processes/ssh_tunnel.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  // Every thread that allocates would otherwise get a malloc arena of its
  // own; the agent's threads allocate little and rarely, and its footprint
  // on the player matters more than allocation contention.
  ::mallopt(M_ARENA_MAX, 1);

  std::string operationMode = kProfileAyuda;
  struct utsname uts;
  if (::uname(&uts) != 0) {
    LOG_LINE("Failed to fetch hostname, defaulting to ZAD - Ayuda monitoring profile");
  } else {
    const std::string hostname = uts.nodename;
    LOG_LINE("Hostname " + hostname);
    operationMode = profileFor(hostname);
  }

  logger::useFullFormat();

  const CommandLine commandLine = parseCommandLine(
      argc > 0 ? argv[0] : "", std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!commandLine.refusal.empty()) {
    logger::bare(commandLine.refusal);
    return 2;
  }

  // Lives as long as the process: the threads below hold references to it.
  static metrics::Registry registry;
  static Ticker metricsTimer(30s);

  // Monitors start here, in this order. The two streaming monitors run on a
  // thread of their own for ever; each polling monitor registers its
  // families, starts its loops on threads of their own and returns.
  std::thread([] { dmesg::MonitorDmesg(registry); }).detach();
  displays::MonitorDisplays({.PollInterval = 30s, .Registry = registry});
  if (operationMode == kProfileAyuda) {
    std::thread([] { ayuda::MonitorAyuda(registry); }).detach();
    ayuda::MonitorAyudaDB({.PollInterval = 120s, .Registry = registry});
    ayuda::MonitorAyudaStatus({.PollInterval = 300s, .Registry = registry});
  }
  processes::MonitorProcesses({.PollInterval = 30s, .Registry = registry});
  processes::MonitorSshTunnel({.PollInterval = 30s, .Registry = registry});

  std::thread([filename = commandLine.metricsFilename] {
    writeMetrics(filename, registry, metricsTimer);
  }).detach();

  for (;;) ::pause();
}
