// The soak run: every polling monitor's pass, and the metrics file writer,
// each on the project's poll loop with a short interval, all in one process
// against fixtures (a fake X server and a fake player in a child process, so
// that their own bookkeeping does not count). Descriptors, threads and
// resident memory are measured once every loop has warmed up and again
// after every loop has made the asked number of passes, each time with all
// passes held between two runs; they must stay flat.
//
// Usage: dmp_soak [PASSES]. Exit status 0 when flat, 1 otherwise.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <thread>

#include "agent/metrics_writer.h"
#include "ayuda/db/ayuda-db.h"
#include "ayuda/net/ayuda-net.h"
#include "ayuda_db/fixtures.h"
#include "ayuda_net/fake_player.h"
#include "common/poll_loop.h"
#include "displays/displays.h"
#include "displays/fake_x_server.h"
#include "processes/processes.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 1ms;
constexpr uint64_t kWarmUp = 50;

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

struct Figures {
  size_t descriptors = 0;
  long threads = 0;
  long rssKiB = 0;
};

long statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

Figures measure() {
  Figures f;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++f.descriptors;
  }
  f.threads = statusField("Threads");
  f.rssKiB = statusField("VmRSS");
  return f;
}

// Starts the fake X server and the fake player in a child; returns the
// child and the player's port.
pid_t startServers(const std::string& socketDir, uint16_t& port) {
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    fakex::Scenario scenario;
    scenario.crtcs = {{0x51, 0, 0, 1920, 1080, 1}};
    scenario.outputs = {{0x60, "HDMI-1", 0, 0x51}, {0x61, "DP-1", 1, 0}};
    fakex::Server x(socketDir + "X0", scenario);
    FakePlayer player;
    player.script(
        "networkinfo;",
        {R"({"Status":0,"Details":{"LastForwardAndStoreRefreshUtcTime":)"
         R"("2021-03-04T05:06:07","DownloadQueue":[{"FileName":"a.mp4","Type":"video"}]}})"
         "\n"});
    player.script("playerinfo;", {R"({"Status":0,"Details":{"Version":"2.5.1"}})"
                                  "\n"});
    const uint16_t p = player.port();
    if (::write(ready[1], &p, sizeof p) != sizeof p) ::_exit(1);
    for (;;) {
      std::this_thread::sleep_for(1s);
      player.clearReceived();
    }
  }
  ::close(ready[1]);
  if (::read(ready[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(ready[0]);
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t passes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
  char pattern[] = "/tmp/dmp-soak.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;

  // Fixtures.
  displays::DisplayPaths displayPaths;
  displayPaths.socketDir = dir + "/x11/";
  std::filesystem::create_directories(displayPaths.socketDir);
  displayPaths.configFile = dir + "/xrandr-config";
  write(displayPaths.configFile, "DISPLAYS 2\n");
  const std::string xauthority = dir + "/Xauthority";
  // Read on every display pass; its one entry is for another host.
  write(xauthority, std::string("\x01\x00\x00\x09elsewhere\x00\x01"
                                "0\x00\x03xyz\x00\x00",
                                23));
  displayPaths.getEnv = [xauthority](const char* name) -> const char* {
    return std::string_view(name) == "XAUTHORITY" ? xauthority.c_str() : nullptr;
  };
  displayPaths.xTimeLimit = 5000ms;
  processes::ProcessPaths processPaths{.proc = dir + "/proc", .tunnelPidFile = dir + "/tunnel.pid"};
  write(dir + "/proc/10/stat", "10 (cefclient) S 1 10 10\n");
  write(dir + "/proc/11/stat", "11 (bash) S 1 11 11\n");
  write(processPaths.tunnelPidFile, "10\n");
  const ayuda::AyudaDbPaths dbPaths{dir + "/cache.db", dir + "/local"};
  fixtures::makeDesigns(dbPaths.database, {{"present", "folder"}, {"absent", std::nullopt}});
  write(dbPaths.downloadDir + "/present", "x");
  write(dbPaths.downloadDir + "/folder/a/b/c", "x");
  write(dbPaths.downloadDir + "/other/d", "x");
  const std::string metricsFile = dir + "/dmp.prom";

  uint16_t port = 0;
  const pid_t servers = startServers(displayPaths.socketDir, port);
  ayuda::AyudaControlPort controlPort;
  controlPort.port = port;

  // The monitors' messages go to a file, counted at the end.
  const std::string messages = dir + "/stderr";
  const int savedStderr = ::dup(STDERR_FILENO);
  if (!std::freopen(messages.c_str(), "w", stderr)) return 1;

  metrics::Registry registry;
  displays::monitorDisplaysMetrics displayMetrics = displays::setup(registry);
  processes::monitorProcessesMetrics processMetrics = processes::setup(registry);
  processes::monitorSshTunnelMetrics tunnelMetrics = processes::setupSSH(registry);
  const ayuda::monitorAyudaDBMetrics dbMetrics = ayuda::setupDB(registry);
  ayuda::monitorAyudaStatusMetrics statusMetrics = ayuda::setupAyudaStatus(registry);

  // Passes hold this shared; measuring holds it alone, between passes.
  std::shared_mutex quiet;
  struct Loop {
    const char* name;
    std::atomic<uint64_t> passes{0};
  };
  // A deque: a loop's counter keeps its place while more loops are added.
  std::deque<Loop> loops;
  const auto start = [&](const char* name, auto pass) {
    Loop& loop = loops.emplace_back();
    loop.name = name;
    startPollLoop(kInterval, FirstPass::AtOnce, [&, pass = std::move(pass)]() mutable {
      std::shared_lock lock(quiet);
      pass();
      ++loop.passes;
    });
  };
  start("display", [&] { displays::displayPass(displayMetrics, displayPaths); });
  start("display config", [&] { displays::displayConfigPass(displayMetrics, displayPaths); });
  start("processes", [&] { processes::countCefClients(processMetrics, processPaths); });
  start("ssh tunnel", [&] { processes::checkSshTunnel(tunnelMetrics, processPaths); });
  start("content db", [&, db = std::make_shared<ayuda::ContentDatabase>(dbPaths.database)] {
    // A failed pass has said why: its messages are counted at the end.
    (void)ayuda::checkDesigns(*db, dbMetrics, dbPaths.downloadDir);
  });
  start("download folders", [&] { ayuda::checkDownloadFolders(dbMetrics, dbPaths.downloadDir); });
  start("player status", [&] { ayuda::pollStatus(statusMetrics, controlPort); });
  start("metrics file", [&] { writeMetricsFile(metricsFile, registry); });

  const auto allReached = [&](uint64_t count) {
    for (const Loop& l : loops) {
      if (l.passes.load() < count) return false;
    }
    return true;
  };
  const auto quietMeasure = [&] {
    std::unique_lock lock(quiet);
    return measure();
  };
  // Figures after the warm-up, halfway and at the end: allocator caches
  // (the sanitizers' above all) settle during the first half, so memory is
  // judged on the second.
  while (!allReached(kWarmUp)) std::this_thread::sleep_for(10ms);
  const Figures before = quietMeasure();
  const auto began = std::chrono::steady_clock::now();
  while (!allReached(kWarmUp + passes / 2)) std::this_thread::sleep_for(10ms);
  const Figures half = quietMeasure();
  while (!allReached(kWarmUp + passes)) std::this_thread::sleep_for(10ms);
  const Figures after = quietMeasure();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // No pass runs from here on: the loops wait for this lock until the end.
  std::unique_lock stopped(quiet);
  std::fflush(stderr);
  size_t messageLines = 0;
  std::string firstMessage;
  {
    std::ifstream in(messages);
    for (std::string line; std::getline(in, line);) {
      if (messageLines++ == 0) firstMessage = line;
    }
  }
  ::dup2(savedStderr, STDERR_FILENO);
  std::FILE* out = stdout;
  std::fprintf(out, "soak: %.1f s after warm-up\n", seconds);
  for (const Loop& l : loops) std::fprintf(out, "  %-16s %8lu passes\n", l.name, l.passes.load());
  std::fprintf(out, "  descriptors      %8zu -> %zu -> %zu\n", before.descriptors, half.descriptors,
               after.descriptors);
  std::fprintf(out, "  threads          %8ld -> %ld -> %ld\n", before.threads, half.threads,
               after.threads);
  std::fprintf(out, "  RSS KiB          %8ld -> %ld -> %ld\n", before.rssKiB, half.rssKiB,
               after.rssKiB);
  std::fprintf(out, "  messages         %8zu lines%s%s\n", messageLines,
               messageLines ? ", the first: " : "", firstMessage.c_str());
  // Flat: the same descriptors and threads throughout; over the second
  // half, memory within 2 MiB.
  bool flat = half.descriptors == before.descriptors && after.descriptors == before.descriptors &&
              half.threads == before.threads && after.threads == before.threads &&
              after.rssKiB - half.rssKiB <= 2048;
  std::fprintf(out, "  %s\n", flat ? "flat" : "NOT FLAT");
  std::fflush(out);
#if defined(__SANITIZE_ADDRESS__)
  // The loops run on; leaks are looked for now, then the process ends
  // without tearing down what they still use.
  const bool leaks = __lsan_do_recoverable_leak_check() != 0;
  std::fprintf(out, "  leaks            %s\n", leaks ? "FOUND" : "none");
  std::fflush(out);
  if (leaks) flat = false;
#endif
  ::kill(servers, SIGKILL);
  ::waitpid(servers, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  ::_exit(flat ? 0 : 1);
}
