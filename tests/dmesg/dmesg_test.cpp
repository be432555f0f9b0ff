/*
 * Tests the dmesg rule table and how records raise its counters. setup registers one
 * "dmp_gpu_errors" series per rule at zero and returns the rules, each a pattern text with its
 * counter; handleMessage adds one to every rule whose text appears in a parsed record.
 * MonitorDmesg is driven end to end on a regular file standing in for the kernel log device, which
 * it reads until the end, and on unopenable devices, where it reports on stderr and counts
 * nothing.
 */
#include "dmesg/dmesg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/exposition.h"
#include "support/rule_lines.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"

namespace dmesg {
namespace {

using test_support::captureStderr;
using test_support::RuleLine;
using test_support::seriesValues;
using test_support::TempDir;

// The rule table's texts, taken from a registry of their own.
std::vector<std::string> ruleTexts() {
  metrics::Registry registry;
  std::vector<std::string> texts;
  // A fresh registry keeps these lookups from touching the series a test is checking.
  for (const Metric& rule : setup(registry)) texts.push_back(rule.Pattern.text());
  return texts;
}

// A record holding every rule's text, with a continuation line.
std::string recordOfEveryText() {
  std::string record = "3,7,100,-;";
  for (const std::string& text : ruleTexts()) record += text + " ";
  // The continuation line holds none of the texts, so every count must come from the first line.
  return record + "\n SUBSYSTEM=drm\n";
}

// Whether "dmp_gpu_errors" holds one series per rule, each at value.
bool everySeriesAt(const metrics::Registry& registry, double value) {
  const std::map<std::string, double> series = seriesValues(registry, "dmp_gpu_errors");
  // Matching the rule count proves that no two rules share a series.
  if (series.size() != ruleTexts().size()) return false;
  for (const auto& [labels, v] : series) {
    if (v != value) return false;
  }
  return true;
}

TEST(Setup, EveryRuleRaisesASeriesOfItsOwnFromZero) {
  metrics::Registry registry;
  const std::vector<Metric> rules = setup(registry);
  ASSERT_FALSE(rules.empty());
  EXPECT_TRUE(everySeriesAt(registry, 0));
  // If two rules shared a series, it would reach 2 and the check at 1 would fail.
  for (const Metric& rule : rules) rule.Collector.inc();
  EXPECT_TRUE(everySeriesAt(registry, 1));
}

// Each case of the rule table (support/rule_lines.h) as a record's text.
TEST(HandleMessage, RaisesEachRuleWhoseTextTheRecordHolds) {
  metrics::Registry registry;
  const std::vector<Metric> rules = setup(registry);
  for (const RuleLine& c : test_support::ruleLines(rules)) {
    SCOPED_TRACE(c.name);
    std::vector<double> before;
    for (const Metric& rule : rules) before.push_back(rule.Collector.value());
    // The prefix is valid, so only the text after the semicolon decides what counts.
    handleMessage(parse_message("3,1,2,-;" + c.line + "\n"), rules);
    // Comparing differences lets every case reuse the same registry.
    for (size_t i = 0; i < rules.size(); ++i)
      EXPECT_EQ(rules[i].Collector.value() - before[i], c.counts[i]) << "rule " << i;
  }
}

// A text counts only in the first line of a well-formed record.
TEST(HandleMessage, OnlyTheFirstLineOfAWellFormedRecordCounts) {
  for (const std::string& text : ruleTexts()) {
    const struct {
      const char* name;
      std::string record;
    } cases[] = {
        {"only in a continuation line", "3,1,2,-;i915 error\n " + text + "\n"},
        {"sequence number not a number", "3,x,2,-;" + text + "\n"},
        {"no prefix", text + "\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      metrics::Registry registry;
      const std::vector<Metric> rules = setup(registry);
      // The no-prefix case prints "Invalid message line"; capturing it keeps the test output
      // clean.
      captureStderr([&] { handleMessage(parse_message(c.record), rules); });
      EXPECT_TRUE(everySeriesAt(registry, 0));
    }
  }
}

TEST(HandleMessage, EachRuleAtMostOnceInListOrder) {
  metrics::Registry registry;
  metrics::GaugeFamily& family = registry.gaugeFamily("test_rules", "help", {"rule"});
  const metrics::Counter shared(family.withLabelValues({"shared"}));
  const metrics::Counter other(family.withLabelValues({"other"}));
  // Two rules share one counter, so the counter shows how many rules fired, not how often a text
  // occurs.
  const std::vector<Metric> rules = {{shared, "ab"}, {other, "zz"}, {shared, "b"}};
  // "ab" occurs twice but its rule counts once, "b" counts once more, and "zz" is absent: 2 and 0.
  handleMessage({1, 2, 3, "ab ab b"}, rules);
  EXPECT_EQ(shared.value(), 2);  // two rules, once each
  EXPECT_EQ(other.value(), 0);
  // An empty message holds no text, so no rule fires.
  handleMessage({}, rules);
  EXPECT_EQ(shared.value(), 2);
}

TEST(MonitorDmesg, CountsTheRecordsOfTheDeviceThenReturnsAtItsEnd) {
  TempDir dir;
  // A regular file gives its whole content in one read, like one record.
  const std::string device = dir.write("kmsg", recordOfEveryText());
  metrics::Registry registry;
  const std::string err = captureStderr([&] { MonitorDmesg(registry, {.device = device}); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(everySeriesAt(registry, 1));
}

TEST(MonitorDmesg, RecordWithoutPrefixIsReportedAndNotCounted) {
  TempDir dir;
  const std::string device =
      dir.write("kmsg", recordOfEveryText().substr(sizeof("3,7,100,-;") - 1));
  metrics::Registry registry;
  const std::string err = captureStderr([&] { MonitorDmesg(registry, {.device = device}); });
  EXPECT_EQ(err, "Invalid message line");
  EXPECT_TRUE(everySeriesAt(registry, 0));
}

TEST(MonitorDmesg, UnopenableDeviceIsReportedAndTheSeriesStaysAtZero) {
  TempDir dir;
  const std::string missing = dir / "kmsg";
  metrics::Registry registry;
  const std::string err = captureStderr([&] { MonitorDmesg(registry, {.device = missing}); });
  // MonitorDmesg follows the path line with the system's error text on a second line.
  EXPECT_EQ(err, "Unable to open " + missing + "\nNo such file or directory\n");
  EXPECT_TRUE(everySeriesAt(registry, 0));
}

// Root reads every file, so the unreadable cases run as an unprivileged user.
TEST(MonitorDmesg, DeviceWithoutReadPermission) {
  TempDir dir;
  const std::string device = dir.write("kmsg", recordOfEveryText());
  // Mode 0600 leaves the file readable only by its owner, which the unprivileged child is not.
  ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    metrics::Registry registry;
    MonitorDmesg(registry, {.device = device});
    // The exit status carries the check out of the child: 0 when every series stayed at zero.
    return everySeriesAt(registry, 0) ? 0 : 1;
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "Unable to open " + device + "\nPermission denied\n");
}

TEST(MonitorDmesg, KernelLogDeviceWithoutPrivileges) {
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    // Status 2 marks a system where the device opens without privileges, so the test has nothing
    // to show.
    if (::open("/dev/kmsg", O_RDONLY) >= 0) return 2;
    metrics::Registry registry;
    MonitorDmesg(registry);
    return everySeriesAt(registry, 0) ? 0 : 1;
  });
  if (child.exitStatus == 2) GTEST_SKIP() << "/dev/kmsg is readable without privileges here";
  EXPECT_EQ(child.exitStatus, 0);
  // Either errno text is accepted, since the kernel may refuse with EPERM or EACCES.
  EXPECT_TRUE(child.stderrText == "Unable to open /dev/kmsg\nOperation not permitted\n" ||
              child.stderrText == "Unable to open /dev/kmsg\nPermission denied\n")
      << child.stderrText;
}

}  // namespace
}  // namespace dmesg
