#include "processes/processes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "support/exposition.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"

namespace processes {
namespace {

using test_support::captureStderr;
using test_support::TempDir;

TEST(Setup, RegistersBothGaugesAtZero) {
  metrics::Registry registry;
  setup(registry);
  setupSSH(registry);
  EXPECT_EQ(test_support::allSeries(registry),
            (std::map<std::string, double>{{"dmp_cefclient_processes{}", 0},
                                           {"dmp_ssh_tunnel_status{}", 0}}));
}

TEST(CountCefClients, SetsTheGaugeToTheCount) {
  TempDir proc;
  proc.write("10/stat", "10 (cefclient) S 1 10 10\n");
  proc.write("11/stat", "11 (cefclient) S 1 11 11\n");
  proc.write("12/stat", "12 (cefclient2) S 1 12 12\n");
  metrics::Registry registry;
  monitorProcessesMetrics gauges = setup(registry);
  gauges.CefClients.set(7);
  const std::string err = captureStderr([&] { countCefClients(gauges, {.proc = proc.path()}); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(gauges.CefClients.value(), 2);
}

TEST(CountCefClients, UnreadableProcessListLeavesTheGauge) {
  TempDir dir;
  metrics::Registry registry;
  monitorProcessesMetrics gauges = setup(registry);
  gauges.CefClients.set(3);
  const std::string err =
      captureStderr([&] { countCefClients(gauges, {.proc = dir / "missing"}); });
  EXPECT_EQ(err, "Failed to read process list\n");
  EXPECT_EQ(gauges.CefClients.value(), 3);
}

constexpr double kUnchanged = 7;  // the gauge's value before each pass

const char kNoProcess[] = "SSH Tunnel pid found, but no process with that pid\n";

struct TunnelCase {
  const char* name;
  std::string pidFile;  // written as the pid file's content
  double gauge;
  std::string stderrText;
};

// Processes 100 and 200 run; 300 does not.
const TunnelCase kTunnelCases[] = {
    {"running", "100\n", 1, ""},
    {"no line end", "100", 1, ""},
    {"blanks and carriage return", " \t100 \r\n", 1, ""},
    {"sign", "+100\n", 1, ""},
    {"ended", "300\n", 0, kNoProcess},
    {"negative", "-100\n", 0, kNoProcess},
    {"largest number", "9223372036854775807\n", 0, kNoProcess},
    {"then an empty line", "100\n\n", 0, "Failed to parse  as pid\n"},
    {"blank line", "   \n", 0, "Failed to parse  as pid\n"},
    {"running then ended", "100\n300\n", 0, kNoProcess},
    {"ended then running", "300\n200\n", 1, kNoProcess},
    {"carriage return line ends", "300\r\n100\r\n", 1, kNoProcess},
    {"garbage", "tunnel\n", 0, "Failed to parse tunnel as pid\n"},
    {"trimmed in the message", "  1 2\t\n", 0, "Failed to parse 1 2 as pid\n"},
    {"hexadecimal", "0x64\n", 0, "Failed to parse 0x64 as pid\n"},
    {"too large", "99999999999999999999\n", 0, "Failed to parse 99999999999999999999 as pid\n"},
    {"every line reports", "x\n300\n100\n", 1,
     "Failed to parse x as pid\n" + std::string(kNoProcess)},
    {"empty file", "", kUnchanged, ""},
    // A line over 64 KiB ends the reading; what came before it stands.
    {"over-long line", "100\n" + std::string(70000, '3') + "\n300\n", 1, ""},
};

TEST(CheckSshTunnel, PidFileTable) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proc/100");
  std::filesystem::create_directories(dir / "proc/200");
  for (const TunnelCase& c : kTunnelCases) {
    SCOPED_TRACE(c.name);
    const ProcessPaths paths{.proc = dir / "proc", .tunnelPidFile = dir.write("pid", c.pidFile)};
    metrics::Registry registry;
    monitorSshTunnelMetrics gauges = setupSSH(registry);
    gauges.TunnelStatus.set(kUnchanged);
    const std::string err = captureStderr([&] { checkSshTunnel(gauges, paths); });
    EXPECT_EQ(gauges.TunnelStatus.value(), c.gauge);
    EXPECT_EQ(err, c.stderrText);
  }
}

TEST(CheckSshTunnel, UnopenablePidFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proc/100");
  metrics::Registry registry;
  monitorSshTunnelMetrics gauges = setupSSH(registry);
  gauges.TunnelStatus.set(1);
  const std::string err = captureStderr(
      [&] { checkSshTunnel(gauges, {.proc = dir / "proc", .tunnelPidFile = dir / "missing"}); });
  EXPECT_EQ(err, "Failed to open SSH pidfile\n");
  EXPECT_EQ(gauges.TunnelStatus.value(), 0);
}

TEST(CheckSshTunnel, PidFileWithoutReadPermission) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proc/100");
  const std::string pidFile = dir.write("tunnel.pid", "100\n");
  ASSERT_EQ(::chmod(pidFile.c_str(), 0600), 0);
  // Root reads every file: the pass runs as an unprivileged user.
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    metrics::Registry registry;
    monitorSshTunnelMetrics gauges = setupSSH(registry);
    gauges.TunnelStatus.set(1);
    checkSshTunnel(gauges, {.proc = dir / "proc", .tunnelPidFile = pidFile});
    return gauges.TunnelStatus.value() == 0 ? 0 : 1;
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "Failed to open SSH pidfile\n");
}

TEST(CheckSshTunnel, PidFileThatCannotBeReadChangesNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proc/100");
  std::filesystem::create_directories(dir / "pid-directory");
  metrics::Registry registry;
  monitorSshTunnelMetrics gauges = setupSSH(registry);
  gauges.TunnelStatus.set(1);
  const std::string err = captureStderr([&] {
    checkSshTunnel(gauges, {.proc = dir / "proc", .tunnelPidFile = dir / "pid-directory"});
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(gauges.TunnelStatus.value(), 1);
}

// A FIFO would block the loop for ever: it cannot be opened, and once a
// file takes its place the next pass reads it.
TEST(CheckSshTunnel, AFifoCannotBeOpenedUntilAFileReplacesIt) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proc/100");
  const ProcessPaths paths{.proc = dir / "proc", .tunnelPidFile = dir / "tunnel.pid"};
  ASSERT_EQ(::mkfifo(paths.tunnelPidFile.c_str(), 0600), 0);
  metrics::Registry registry;
  monitorSshTunnelMetrics gauges = setupSSH(registry);
  gauges.TunnelStatus.set(1);
  EXPECT_EQ(captureStderr([&] { checkSshTunnel(gauges, paths); }), "Failed to open SSH pidfile\n");
  EXPECT_EQ(gauges.TunnelStatus.value(), 0);
  std::filesystem::remove(paths.tunnelPidFile);
  dir.write("tunnel.pid", "100\n");
  EXPECT_EQ(captureStderr([&] { checkSshTunnel(gauges, paths); }), "");
  EXPECT_EQ(gauges.TunnelStatus.value(), 1);
}

TEST(CheckSshTunnel, RealProcessTable) {
  TempDir dir;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  metrics::Registry registry;
  monitorSshTunnelMetrics gauges = setupSSH(registry);
  const ProcessPaths running{.tunnelPidFile =
                                 dir.write("running.pid", std::to_string(::getpid()) + "\n")};
  EXPECT_EQ(captureStderr([&] { checkSshTunnel(gauges, running); }), "");
  EXPECT_EQ(gauges.TunnelStatus.value(), 1);
  const ProcessPaths gone{.tunnelPidFile = dir.write("ended.pid", std::to_string(ended) + "\n")};
  EXPECT_EQ(captureStderr([&] { checkSshTunnel(gauges, gone); }), kNoProcess);
  EXPECT_EQ(gauges.TunnelStatus.value(), 0);
}

}  // namespace
}  // namespace processes
