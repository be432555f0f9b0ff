#include "dmesg/dmesg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/exposition.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"

namespace dmesg {
namespace {

using test_support::captureStderr;
using test_support::exposition;
using test_support::TempDir;

const std::string kDrmAlloc =
    "[drm:intel_lr_context_deferred_alloc [i915]] *ERROR* ring create req: -5";

const std::string kZeroExposition =
    "# HELP dmp_gpu_errors The number of times GPU errors have been detected since boot\n"
    "# TYPE dmp_gpu_errors gauge\n"
    "dmp_gpu_errors{type=\"drm_alloc\"} 0\n";

TEST(Setup, RegistersTheSeriesAtZeroAndOneLiteralRule) {
  metrics::Registry registry;
  const std::vector<Metric> rules = setup(registry);
  EXPECT_EQ(exposition(registry), kZeroExposition);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Pattern.text(), kDrmAlloc);
}

TEST(HandleMessage, RaisesTheSeriesOnceForEachMatchingRecord) {
  const struct {
    const char* name;
    std::string record;
    double count;
  } cases[] = {
      {"the driver message", "3,1,2,-;" + kDrmAlloc + "\n", 1},
      {"inside other text", "3,1,2,-;i915 0000:00:02.0: " + kDrmAlloc + " (retry)\n", 1},
      {"text twice", "3,1,2,-;" + kDrmAlloc + " " + kDrmAlloc + "\n", 1},
      {"more digits after the 5", "3,1,2,-;" + kDrmAlloc + "5\n", 1},
      {"another error number", "3,1,2,-;" + kDrmAlloc.substr(0, kDrmAlloc.size() - 2) + "-12\n", 0},
      {"only in a continuation line", "3,1,2,-;i915 error\n " + kDrmAlloc + "\n", 0},
      {"sequence number not a number", "3,x,2,-;" + kDrmAlloc + "\n", 0},
      {"other case",
       "3,1,2,-;[DRM:intel_lr_context_deferred_alloc [i915]] *ERROR* ring "
       "create req: -5\n",
       0},
      // Brackets, asterisks and the minus sign are literal characters.
      {"brackets not a character class",
       "3,1,2,-;[drm:intel_lr_context_deferred_alloc i] "
       "*ERROR* ring create req: -5\n",
       0},
      {"asterisks not repetition",
       "3,1,2,-;[drm:intel_lr_context_deferred_alloc [i915]] "
       "ERROR ring create req: -5\n",
       0},
      {"the prefix alone", kDrmAlloc + "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Registry registry;
    const std::vector<Metric> rules = setup(registry);
    captureStderr([&] { handleMessage(parse_message(c.record), rules); });
    EXPECT_EQ(rules[0].Collector.value(), c.count);
  }
}

TEST(HandleMessage, EachRuleAtMostOnceInListOrder) {
  metrics::Registry registry;
  metrics::GaugeFamily& family = registry.gaugeFamily("test_rules", "help", {"rule"});
  const metrics::Counter shared(family.withLabelValues({"shared"}));
  const metrics::Counter other(family.withLabelValues({"other"}));
  const std::vector<Metric> rules = {{shared, "ab"}, {other, "zz"}, {shared, "b"}};
  handleMessage({1, 2, 3, "ab ab b"}, rules);
  EXPECT_EQ(shared.value(), 2);  // two rules, once each
  EXPECT_EQ(other.value(), 0);
  handleMessage({}, rules);
  EXPECT_EQ(shared.value(), 2);
}

TEST(MonitorDmesg, CountsTheRecordsOfTheDeviceThenReturnsAtItsEnd) {
  TempDir dir;
  // A regular file gives its whole content in one read, like one record.
  const std::string device = dir.write("kmsg", "3,7,100,-;" + kDrmAlloc + "\n SUBSYSTEM=drm\n");
  metrics::Registry registry;
  const std::string err = captureStderr([&] { MonitorDmesg(registry, {.Device = device}); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(exposition(registry),
            "# HELP dmp_gpu_errors The number of times GPU errors have been detected since boot\n"
            "# TYPE dmp_gpu_errors gauge\n"
            "dmp_gpu_errors{type=\"drm_alloc\"} 1\n");
}

TEST(MonitorDmesg, RecordWithoutPrefixIsReportedAndNotCounted) {
  TempDir dir;
  const std::string device = dir.write("kmsg", kDrmAlloc + "\n");
  metrics::Registry registry;
  const std::string err = captureStderr([&] { MonitorDmesg(registry, {.Device = device}); });
  EXPECT_EQ(err, "Invalid message line");
  EXPECT_EQ(exposition(registry), kZeroExposition);
}

TEST(MonitorDmesg, UnopenableDeviceIsReportedAndTheSeriesStaysAtZero) {
  TempDir dir;
  const std::string missing = dir / "kmsg";
  metrics::Registry registry;
  const std::string err = captureStderr([&] { MonitorDmesg(registry, {.Device = missing}); });
  EXPECT_EQ(err, "Unable to open " + missing + "\nNo such file or directory\n");
  EXPECT_EQ(exposition(registry), kZeroExposition);
}

// Root reads every file, so the unreadable cases run as an unprivileged user.
TEST(MonitorDmesg, DeviceWithoutReadPermission) {
  TempDir dir;
  const std::string device = dir.write("kmsg", "3,7,100,-;" + kDrmAlloc + "\n");
  ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    metrics::Registry registry;
    MonitorDmesg(registry, {.Device = device});
    return exposition(registry) == kZeroExposition ? 0 : 1;
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "Unable to open " + device + "\nPermission denied\n");
}

TEST(MonitorDmesg, KernelLogDeviceWithoutPrivileges) {
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    if (::open("/dev/kmsg", O_RDONLY) >= 0) return 2;
    metrics::Registry registry;
    MonitorDmesg(registry);
    return exposition(registry) == kZeroExposition ? 0 : 1;
  });
  if (child.exitStatus == 2) GTEST_SKIP() << "/dev/kmsg is readable without privileges here";
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_TRUE(child.stderrText == "Unable to open /dev/kmsg\nOperation not permitted\n" ||
              child.stderrText == "Unable to open /dev/kmsg\nPermission denied\n")
      << child.stderrText;
}

}  // namespace
}  // namespace dmesg
