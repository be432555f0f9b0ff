// The start function: the families, both loops and their first pass one
// interval after the start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "displays/displays.h"
#include "metrics/registry.h"
#include "support/exposition.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::allSeries;

using Series = std::map<std::string, double>;

// Each handle writes its own family, and only the unlabelled gauge has a
// series before the first pass.
TEST(Setup, SixFamiliesOnlyTheConfiguredCountFromTheStart) {
  metrics::Registry registry;
  auto m = displays::setup(registry);
  EXPECT_EQ(allSeries(registry), (Series{{"dmp_configured_outputs{}", 0}}));
  m.ConnectedOutputs.withLabelValues({"a", "b"}).set(1);
  m.ConfiguredOutputs.set(2);
  m.OutputResolutionWidth.withLabelValues({"w"}).set(3);
  m.OutputResolutionHeight.withLabelValues({"h"}).set(4);
  m.OutputResolutionX.withLabelValues({"x"}).set(5);
  m.OutputResolutionY.withLabelValues({"y"}).set(6);
  EXPECT_EQ(allSeries(registry), (Series{{"dmp_configured_outputs{}", 2},
                                         {"dmp_output_resolution_height{name=h}", 4},
                                         {"dmp_output_resolution_width{name=w}", 3},
                                         {"dmp_output_resolution_x{name=x}", 5},
                                         {"dmp_output_resolution_y{name=y}", 6},
                                         {"dmp_x_outputs{name=a,rotation=b}", 1}}));
}

TEST(RotationWord, ExactValuesOnly) {
  const std::vector<std::pair<uint16_t, std::string>> cases = {
      {1, "normal"},  {2, "left"},    {4, "invert"},  {8, "right"},
      {0, "normal"},  {3, "normal"},  {18, "normal"}, {20, "normal"},
      {40, "normal"}, {16, "normal"}, {32, "normal"}, {0xffff, "normal"},
  };
  for (const auto& [value, word] : cases) EXPECT_EQ(displays::rotationWord(value), word) << value;
}

// The threads run for ever, so the registry they use is never destroyed.
TEST(MonitorDisplays, BothLoopsFirstRunOneIntervalAfterTheStart) {
  test_support::TempDir dir;
  dir.write("xrandr-config", "DISPLAYS 3\n");
  static metrics::Registry& registry = *new metrics::Registry;
  displays::DisplayPaths paths;
  paths.socketDir = dir / "no-sockets/";
  paths.configFile = dir / "xrandr-config";
  displays::MonitorDisplays({2s, registry}, paths);
  const auto configured = [] {
    return test_support::seriesValue(registry, "dmp_configured_outputs").value_or(-1);
  };
  EXPECT_EQ(registry.snapshot().size(), 1u);
  EXPECT_EQ(configured(), 0);
  for (int i = 0; i < 300 && configured() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(configured(), 3);
  EXPECT_EQ(registry.snapshot().size(), 1u);  // the display pass found no server
}

}  // namespace
