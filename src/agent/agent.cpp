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
#include "agent/monitor_start.h"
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

using namespace std::chrono_literals;

// Every monitor, in the order in which they start, with the profiles it runs
// in and its start function: streaming monitors follow their input, polling
// ones pass at their fixed interval. Paths are the start functions' defaults.
const MonitorEntry kMonitors[] = {
    {RunsIn::EveryProfile, streaming(dmesg::MonitorDmesg)},
    {RunsIn::EveryProfile, polling(displays::MonitorDisplays, 30s)},
    {RunsIn::AyudaProfile, streaming(ayuda::MonitorAyuda)},
    {RunsIn::AyudaProfile, polling(ayuda::MonitorAyudaDB, 120s)},
    {RunsIn::AyudaProfile, polling(ayuda::MonitorAyudaStatus, 300s)},
    {RunsIn::EveryProfile, polling(processes::MonitorProcesses, 30s)},
    {RunsIn::EveryProfile, polling(processes::MonitorSshTunnel, 30s)},
};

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

  for (const MonitorEntry& monitor : kMonitors) {
    if (runsInProfile(monitor, operationMode)) monitor.start(registry);
  }
  std::thread([filename = commandLine.metricsFilename] {
    writeMetrics(filename, registry, metricsTimer);
  }).detach();

  for (;;) ::pause();
}
