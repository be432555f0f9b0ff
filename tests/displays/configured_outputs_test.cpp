#include "displays/configured_outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"

namespace {

const std::string kUnparsable = "Could not parse DISPLAYS\n";
const std::string kCannotOpen = "Failed to open config file\n";
constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
constexpr double kMin = static_cast<double>(std::numeric_limits<int64_t>::min());

TEST(DisplaysLineValue, OnlyLinesBeginningWithTheWordCount) {
  struct Case {
    std::string line;
    bool counts;
    int64_t value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"DISPLAYS 2", true, 2, true},
      {" \tDISPLAYS 2\t ", true, 2, true},
      {"DISPLAYS -1", true, -1, true},
      {"DISPLAYS +4", true, 4, true},
      {"DISPLAYS", true, 0, false},
      {"DISPLAYS ", true, 0, false},  // trimmed to the word alone
      {"DISPLAYSX", true, 0, false},
      {"DISPLAYS=2", true, 0, false},
      {"DISPLAYS\t2", true, 0, false},
      {"DISPLAYS  2", true, 0, false},
      {"DISPLAYS 2 3", true, 0, false},
      {"DISPLAYS two", true, 0, false},
      {"DISPLAYS 9223372036854775808", true, std::numeric_limits<int64_t>::max(), false},
      {"DISPLAYS -9223372036854775809", true, std::numeric_limits<int64_t>::min(), false},
      {"\xc2\xa0"
       "DISPLAYS 2",
       true, 2, true},  // no-break space is white space too
      {"displays 2", false, 0, false},
      {"# DISPLAYS 2", false, 0, false},
      {"", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto v = displays::displaysLineValue(c.line);
    ASSERT_EQ(v.has_value(), c.counts);
    if (!v) continue;
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->ok, c.ok);
  }
}

TEST(ReadConfiguredOutputs, TheLastDisplaysLineOfTheFileDecides) {
  const std::string longLine = "DISPLAYS 5" + std::string(70 * 1024, 'x');
  struct Case {
    std::string content;
    double gauge;
    std::string messages;
  };
  const std::vector<Case> cases = {
      {"", 1, ""},
      {"# comment\nMODE 1920x1080\n", 1, ""},
      {"DISPLAYS 2\n", 2, ""},
      {"DISPLAYS 2", 2, ""},
      {"  DISPLAYS 2\t\n", 2, ""},
      {"DISPLAYS 2\r\n", 2, ""},
      {"DISPLAYS 2\r", 2, ""},
      {"DISPLAYS 2\r\nDISPLAYS 3\r\n", 3, ""},
      {"DISPLAYS 2\n\n   \nDISPLAYS 3\nOTHER\n", 3, ""},
      {"DISPLAYS 2\nDISPLAYS two\n", 0, kUnparsable},
      {"DISPLAYS x\nDISPLAYS 4\n", 4, kUnparsable},
      {"DISPLAYS x\nDISPLAYS y\n", 0, kUnparsable + kUnparsable},
      {"DISPLAYS 2\rDISPLAYS 3\n", 0, kUnparsable},  // a lone CR ends no line
      {"displays 2\n", 1, ""},
      {"DISPLAYSX\n", 0, kUnparsable},
      {"DISPLAYS\t2\n", 0, kUnparsable},
      {"DISPLAYS  2\n", 0, kUnparsable},
      {"DISPLAYS\n", 0, kUnparsable},
      {"DISPLAYS -1\n", -1, ""},
      {"DISPLAYS 99999999999999999999\n", kMax, kUnparsable},
      {"DISPLAYS -99999999999999999999\n", kMin, kUnparsable},
      {"DISPLAYS 2\n" + longLine + "\nDISPLAYS 3\n", 2, ""},  // the long line ends the reading
      {std::string("\0\xff\xfe"
                   "DISPLAYS 4\n\x01\x02\n",
                   17),
       1, ""},
      {std::string("DISPLAYS 4\0\n", 12), 0, kUnparsable},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    const std::string file = dir.write("xrandr-config", c.content);
    metrics::Registry registry;
    metrics::Gauge gauge = registry.gauge("g", "h");
    gauge.set(7);
    EXPECT_EQ(test_support::captureStderr([&] { displays::readConfiguredOutputs(file, gauge); }),
              c.messages);
    EXPECT_EQ(gauge.value(), c.gauge);
  }
}

TEST(ReadConfiguredOutputs, AMissingFileCountsOneOtherFailuresChangeNothing) {
  test_support::TempDir dir;
  dir.write("plain", "DISPLAYS 2\n");
  std::filesystem::create_directory(dir / "directory");
  struct Case {
    std::string path;
    double gauge;
    std::string messages;
  };
  const std::vector<Case> cases = {
      {dir / "missing", 1, ""},
      {dir / "missing-dir/xrandr-config", 1, ""},
      {dir / "plain/xrandr-config", 7, kCannotOpen},  // a file where a directory should be
      {dir / "directory", 1, ""},                     // opens, but reading fails at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    metrics::Registry registry;
    metrics::Gauge gauge = registry.gauge("g", "h");
    gauge.set(7);
    EXPECT_EQ(test_support::captureStderr([&] { displays::readConfiguredOutputs(c.path, gauge); }),
              c.messages);
    EXPECT_EQ(gauge.value(), c.gauge);
  }
}

// A FIFO would block the loop for ever: it cannot be opened, and once a
// file takes its place the next pass reads it.
TEST(ReadConfiguredOutputs, AFifoCannotBeOpenedUntilAFileReplacesIt) {
  test_support::TempDir dir;
  const std::string path = dir / "xrandr-config";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  metrics::Registry registry;
  metrics::Gauge gauge = registry.gauge("g", "h");
  gauge.set(7);
  EXPECT_EQ(test_support::captureStderr([&] { displays::readConfiguredOutputs(path, gauge); }),
            kCannotOpen);
  EXPECT_EQ(gauge.value(), 7);
  std::filesystem::remove(path);
  dir.write("xrandr-config", "DISPLAYS 3\n");
  EXPECT_EQ(test_support::captureStderr([&] { displays::readConfiguredOutputs(path, gauge); }), "");
  EXPECT_EQ(gauge.value(), 3);
}

TEST(ReadConfiguredOutputs, AnUnreadableFileKeepsTheGaugeAndSaysSoEachTime) {
  test_support::TempDir dir;
  const std::string file = dir.write("xrandr-config", "DISPLAYS 2\n");
  ::chmod(file.c_str(), 0600);
  const auto result = test_support::runUnprivileged([&] {
    metrics::Registry registry;
    metrics::Gauge gauge = registry.gauge("g", "h");
    gauge.set(7);
    displays::readConfiguredOutputs(file, gauge);
    displays::readConfiguredOutputs(file, gauge);
    return static_cast<int>(gauge.value());
  });
  EXPECT_EQ(result.exitStatus, 7);
  EXPECT_EQ(result.stderrText, kCannotOpen + kCannotOpen);
}

}  // namespace
