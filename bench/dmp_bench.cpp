// Runs exactly one pass of one of the agent's monitors on paths given on the
// command line, then exits, so that a whole-process timer can set it beside
// the command an operator would otherwise run on the same input.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/metrics_writer.h"
#include "ayuda/db/ayuda-db.h"
#include "bench_log.h"
#include "common/parse_int.h"
#include "metrics/registry.h"
#include "processes/processes.h"

using namespace ayuda;

namespace {

constexpr char kUsage[] =
    "usage: dmp-bench files DIR        one download-folder pass over DIR\n"
    "       dmp-bench db DB DIR        one content-check pass of DB against DIR\n"
    "       dmp-bench procs PROC       one browser process count over PROC\n"
    "       dmp-bench log DIR LINES    follow DIR's log while LINES is appended to it\n"
    "       dmp-bench write N          write a metrics file of N series once\n";

int files(const std::string& dir) {
  metrics::Registry registry;
  const monitorAyudaDBMetrics metrics = setupDB(registry);
  const DownloadFoldersPass pass = checkDownloadFolders(metrics, dir);
  if (!pass.listed) return 1;
  std::printf("series %zu\nvisited %zu\n", pass.series, pass.visited);
  return 0;
}

int db(const std::string& database, const std::string& dir) {
  metrics::Registry registry;
  const monitorAyudaDBMetrics metrics = setupDB(registry);
  ContentDatabase handle(database);
  const Expected<DesignCounts> counts = checkDesigns(handle, metrics, dir);
  if (!counts) return 1;
  std::printf("designs %lld\nftp %lld\nmissing %lld\n", static_cast<long long>(counts->designs),
              static_cast<long long>(counts->ftpDesigns), static_cast<long long>(counts->missing));
  return 0;
}

int procs(const std::string& proc) {
  metrics::Registry registry;
  processes::monitorProcessesMetrics metrics = processes::setup(registry);
  processes::countCefClients(metrics, {.proc = proc});
  std::printf("cefclient %.0f\n", metrics.CefClients.value());
  return 0;
}

// A registry shaped like the agent's: a few labelled families sharing the
// series, the way the display and download-folder families do.
int write(int64_t seriesCount) {
  metrics::Registry registry;
  constexpr int kFamilies = 4;
  metrics::GaugeFamily* families[kFamilies];
  for (int f = 0; f < kFamilies; ++f) {
    const std::string name = "dmp_bench_family_" + std::to_string(f);
    families[f] = &registry.gaugeFamily(name, "Series of benchmark family " + std::to_string(f),
                                        {"directory", "type"});
  }
  for (int64_t i = 0; i < seriesCount; ++i) {
    const std::string directory = "folder-" + std::to_string(i);
    families[i % kFamilies]->withLabelValues({directory, "standard"}).set(1.7e9 + i * 0.25);
  }

  char dir[] = "/tmp/dmp-bench-write-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string file = std::string(dir) + "/bench.prom";
  const auto start = std::chrono::steady_clock::now();
  const bool written = writeMetricsFile(file, registry);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ::unlink(file.c_str());
  ::rmdir(dir);
  if (!written) return 1;
  std::printf("series %lld\nwrite_seconds %.6f\n", static_cast<long long>(seriesCount),
              took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "files" && argc == 3) return files(argv[2]);
  if (command == "db" && argc == 4) return db(argv[2], argv[3]);
  if (command == "procs" && argc == 3) return procs(argv[2]);
  if (command == "log" && argc == 4) return bench::followLog(argv[2], argv[3]);
  if (command == "write" && argc == 3) {
    const ParsedInt n = parseInt64(argv[2]);
    if (n.ok && n.value >= 0) return write(n.value);
  }
  std::fputs(kUsage, stderr);
  return 2;
}
