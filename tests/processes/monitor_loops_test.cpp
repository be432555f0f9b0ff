#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "processes/processes.h"
#include "support/exposition.h"
#include "support/temp_dir.h"

namespace processes {
namespace {

using namespace std::chrono_literals;

// The monitors' threads never end, so what they use outlives every test:
// the registry is never freed, the fixture tree goes at exit.
metrics::Registry& registry() {
  static metrics::Registry* r = new metrics::Registry;
  return *r;
}

const test_support::TempDir& fixtures() {
  static test_support::TempDir dir;
  return dir;
}

// The value of the one sample of a family without labels, -1 when absent.
double sample(const std::string& name) {
  return test_support::seriesValue(registry(), name).value_or(-1);
}

bool eventually(const std::string& name, double value) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sample(name) == value) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MonitorLoops, FirstPassAfterOneIntervalThenEveryInterval) {
  const test_support::TempDir& dir = fixtures();
  dir.write("proc/10/stat", "10 (cefclient) S 1 10 10\n");
  dir.write("proc/11/stat", "11 (cefclient) S 1 11 11\n");
  const ProcessPaths paths{.proc = dir / "proc", .tunnelPidFile = dir.write("tunnel.pid", "10\n")};

  const auto interval = 500ms;
  const auto started = std::chrono::steady_clock::now();
  MonitorProcesses({interval, registry()}, paths);
  MonitorSshTunnel({interval, registry()}, paths);
  // Both return at once and have registered their gauges at 0.
  if (std::chrono::steady_clock::now() - started < interval / 2) {
    EXPECT_EQ(sample("dmp_cefclient_processes"), 0);
    EXPECT_EQ(sample("dmp_ssh_tunnel_status"), 0);
  }
  EXPECT_TRUE(eventually("dmp_cefclient_processes", 2));
  EXPECT_TRUE(eventually("dmp_ssh_tunnel_status", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, interval);

  // Later passes follow the process table and the pid file.
  dir.write("proc/12/stat", "12 (cefclient) S 1 12 12\n");
  dir.write("tunnel.pid", "99\n");
  EXPECT_TRUE(eventually("dmp_cefclient_processes", 3));
  EXPECT_TRUE(eventually("dmp_ssh_tunnel_status", 0));
}

}  // namespace
}  // namespace processes
