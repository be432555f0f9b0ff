// One display pass against a scripted X server on a private socket.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "display_test_fixture.h"
#include "fake_x_server.h"

namespace {

using fakex::Crtc;
using fakex::Fault;
using fakex::Output;
using fakex::Scenario;
using fakex::Stage;

TEST_F(DisplayPassTest, RotationWordsAndGeometryOfEachCrtc) {
  struct Case {
    std::string name;
    int16_t x, y;
    uint16_t width, height, rotation;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"DP-1", 1920, 0, 1080, 1920, 2, "left"},
      {"DP-2", -1280, -5, 1280, 1024, 4, "invert"},
      {"DP-3", 0, 1080, 1080, 1920, 8, "right"},
      {"DP-4", 0, 0, 1920, 1080, 1, "normal"},
      {"DP-5", 0, 0, 800, 600, 18, "normal"},  // 90 degrees with the X reflection
      {"DP-6", 0, 0, 800, 600, 32, "normal"},
      {"DP-7", 0, 0, 800, 600, 0, "normal"},
      {"DP-8", 0, 0, 800, 600, 6, "normal"},
      {"HDMI-1", 32767, -32768, 65535, 65535, 1, "normal"},
  };
  Scenario scenario;
  std::map<std::string, double> want;
  uint32_t id = 0x40;
  for (const Case& c : cases) {
    scenario.crtcs.push_back({id + 1, c.x, c.y, c.width, c.height, c.rotation});
    scenario.outputs.push_back({id, c.name, 0, id + 1});
    expectOutput(want, c.name, c.word, 1, c.width, c.height, c.x, c.y);
    id += 2;
  }
  EXPECT_EQ(passAgainst(scenario), "");
  EXPECT_EQ(series(), want);
}

TEST_F(DisplayPassTest, AsksOneRequestAtATimeAndClosesTheConnection) {
  Scenario scenario;
  scenario.roots = {0x3b7};
  scenario.crtcs = {{0x51, 0, 0, 1920, 1080, 1}};
  scenario.outputs = {{0x60, "eDP-1", 0, 0x51}, {0x61, "HDMI-2", 1, 0}};
  fakex::Server server(socketPath("X0"), scenario);
  EXPECT_EQ(pass(), "");
  ASSERT_TRUE(server.waitClosed(1));

  ASSERT_EQ(server.setups().size(), 1u);
  const fakex::SetupRequest setup = server.setups()[0];
  EXPECT_EQ(setup.major, 11);
  EXPECT_EQ(setup.minor, 0);
  EXPECT_EQ(setup.authName, "");  // no Xauthority file

  struct Want {
    uint8_t major, minor;
    std::vector<uint32_t> words;
  };
  const std::vector<Want> want = {
      {fakex::kRandrMajor, 8, {0x3b7}},    {fakex::kRandrMajor, 9, {0x60, 0}},
      {fakex::kRandrMajor, 20, {0x51, 0}}, {fakex::kRandrMajor, 9, {0x61, 0}},
      {fakex::kRandrMajor, 20, {0, 0}},
  };
  const std::vector<fakex::Request> seen = server.requests();
  ASSERT_EQ(seen.size(), want.size() + 1);
  EXPECT_EQ(seen[0].major, 98);
  EXPECT_EQ(seen[0].text(4, 5), "RANDR");
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i + 1].major, want[i].major);
    EXPECT_EQ(seen[i + 1].minor, want[i].minor);
    EXPECT_EQ(seen[i + 1].body.size(), 4 * want[i].words.size());
    for (size_t w = 0; w < want[i].words.size(); ++w)
      EXPECT_EQ(seen[i + 1].word(w), want[i].words[w]);
  }
  for (const auto& r : seen) EXPECT_FALSE(r.pipelined);
}

TEST_F(DisplayPassTest, OutputsWithoutCrtcGetZerosAndNormal) {
  Scenario scenario;
  scenario.crtcs = {{0x51, 0, 0, 1024, 768, 1}};
  scenario.outputs = {
      {0x60, "VGA-1", 1, 0},    // disconnected, no CRTC
      {0x61, "DP-1", 0, 0},     // connected but disabled
      {0x62, "DP-2", 2, 0x51},  // unknown connection state
      {0x63, "DP-3", 7, 0},     // a state the protocol does not know
  };
  EXPECT_EQ(passAgainst(scenario), "");
  std::map<std::string, double> want;
  expectOutput(want, "VGA-1", "normal", 0, 0, 0, 0, 0);
  expectOutput(want, "DP-1", "normal", 1, 0, 0, 0, 0);
  expectOutput(want, "DP-2", "normal", 0, 1024, 768, 0, 0);
  expectOutput(want, "DP-3", "normal", 0, 0, 0, 0, 0);
  EXPECT_EQ(series(), want);
}

TEST_F(DisplayPassTest, AnOutputInfoErrorSkipsOnlyThatOutput) {
  Scenario scenario;
  scenario.crtcs = {{0x51, 0, 0, 1920, 1080, 1}, {0x52, 1920, 0, 1920, 1080, 1}};
  scenario.outputs = {{0x60, "DP-1", 0, 0x51}, {0x61, "DP-2", 0, 0, true}, {0x62, "DP-3", 0, 0x52}};
  EXPECT_EQ(passAgainst(scenario), kNoOutputInfo);
  std::map<std::string, double> want;
  expectOutput(want, "DP-1", "normal", 1, 1920, 1080, 0, 0);
  expectOutput(want, "DP-3", "normal", 1, 1920, 1080, 1920, 0);
  EXPECT_EQ(series(), want);
}

TEST_F(DisplayPassTest, FailuresOfTheServerEndThePassWithTheirMessage) {
  struct Case {
    std::string what;
    Scenario scenario;
    std::string message;
  };
  Scenario noRandr;
  noRandr.randr = false;
  Scenario resourcesError;
  resourcesError.resourcesError = true;
  const std::vector<Case> cases = {
      {"no RandR", noRandr, kNoRandr},
      {"resources error", resourcesError, kNoResources},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakex::Scenario scenario = c.scenario;
    scenario.outputs = {{0x60, "DP-1", 0, 0}};
    fakex::Server server(socketPath("X0"), scenario);
    EXPECT_EQ(pass(), c.message);
    EXPECT_TRUE(server.waitClosed(1));
    EXPECT_EQ(series(), (std::map<std::string, double>{}));
  }
}

// Replies that are malformed, cut off or never come end the pass with the
// message of the step, without crash or hang; a pass that fails in the
// middle keeps what it set before.
TEST_F(DisplayPassTest, HostileRepliesEndThePassCleanly) {
  struct Case {
    Stage stage;
    Fault fault;
    int at;
    std::string message;
    std::vector<std::string> published;  // outputs with series afterwards
  };
  const std::vector<Case> cases = {
      {Stage::Setup, Fault::ShortReply, 0, kConnectFailed, {}},
      {Stage::Setup, Fault::HugeLength, 0, kConnectFailed, {}},
      {Stage::Setup, Fault::CloseMidReply, 0, kConnectFailed, {}},
      {Stage::Setup, Fault::NeverAnswer, 0, kConnectFailed, {}},
      {Stage::Setup, Fault::StopReading, 0, kNoRandr, {}},
      {Stage::QueryExtension, Fault::CloseMidReply, 0, kNoRandr, {}},
      {Stage::QueryExtension, Fault::NeverAnswer, 0, kNoRandr, {}},
      {Stage::ScreenResources, Fault::ShortReply, 0, kNoResources, {}},
      {Stage::ScreenResources, Fault::HugeLength, 0, kNoResources, {}},
      {Stage::ScreenResources, Fault::CloseMidReply, 0, kNoResources, {}},
      {Stage::ScreenResources, Fault::NeverAnswer, 0, kNoResources, {}},
      // A short reply leaves the stream in step: the next output is asked.
      {Stage::OutputInfo, Fault::ShortReply, 1, kNoOutputInfo, {"DP-1", "DP-3"}},
      {Stage::OutputInfo, Fault::HugeLength, 1, kNoOutputInfo, {"DP-1"}},
      {Stage::OutputInfo, Fault::CloseMidReply, 1, kNoOutputInfo, {"DP-1"}},
      {Stage::OutputInfo, Fault::NeverAnswer, 1, kNoOutputInfo, {"DP-1"}},
      // Without an answer the CRTC is unknown, not absent: no zeros.
      {Stage::CrtcInfo, Fault::CloseMidReply, 1, "", {"DP-1"}},
      {Stage::CrtcInfo, Fault::NeverAnswer, 1, "", {"DP-1"}},
      {Stage::CrtcInfo, Fault::HugeLength, 1, "", {"DP-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stage " << static_cast<int>(c.stage) << " fault "
                                      << static_cast<int>(c.fault) << " at " << c.at);
    metrics::Registry registry;
    const auto metrics = displays::setup(registry);
    Scenario scenario;
    scenario.crtcs = {{0x51, 0, 0, 1920, 1080, 1}, {0x52, 0, 0, 1280, 720, 2}};
    scenario.outputs = {{0x60, "DP-1", 0, 0x51}, {0x61, "DP-2", 0, 0x52}, {0x62, "DP-3", 1, 0}};
    scenario.faultStage = c.stage;
    scenario.faultKind = c.fault;
    scenario.faultAt = c.at;
    fakex::Server server(socketPath("X0"), scenario);
    const std::string message =
        test_support::captureStderr([&] { displays::displayPass(metrics, paths_); });
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(server.waitClosed(1));
    std::set<std::string> published;
    for (const auto& family : registry.snapshot())
      for (const auto& s : family.series)
        for (const auto& l : s.labels)
          if (l.name == "name") published.insert(l.value);
    EXPECT_EQ(published, std::set<std::string>(c.published.begin(), c.published.end()));
  }
}

TEST_F(DisplayPassTest, NameBytesThatAreNotUtf8AreReplaced) {
  Scenario scenario;
  scenario.crtcs = {{0x51, 0, 0, 640, 480, 1}};
  scenario.outputs = {{0x60, "DP\xff-1", 0, 0x51}, {0x61, "HDMI-\xc3\xa9", 0, 0}};
  EXPECT_EQ(passAgainst(scenario), "");
  std::map<std::string, double> want;
  expectOutput(want, "DP\xef\xbf\xbd-1", "normal", 1, 640, 480, 0, 0);
  expectOutput(want, "HDMI-\xc3\xa9", "normal", 1, 0, 0, 0, 0);
  EXPECT_EQ(series(), want);
}

// Series are never removed: a rotation change keeps the old word's series,
// an output that leaves keeps its values, and a failed pass changes nothing.
TEST_F(DisplayPassTest, SeriesOutliveTheOutputsThatSetThem) {
  Scenario first;
  first.crtcs = {{0x51, 0, 0, 1920, 1080, 1}};
  first.outputs = {{0x60, "DP-1", 0, 0x51}, {0x61, "DP-2", 0, 0x51}};
  EXPECT_EQ(passAgainst(first), "");
  Scenario second;
  second.crtcs = {{0x51, 0, 0, 1080, 1920, 2}};
  second.outputs = {{0x60, "DP-1", 0, 0x51}};
  EXPECT_EQ(passAgainst(second), "");
  std::map<std::string, double> want;
  expectOutput(want, "DP-1", "left", 1, 1080, 1920, 0, 0);
  want["dmp_x_outputs{name=DP-1,rotation=normal}"] = 1;
  expectOutput(want, "DP-2", "normal", 1, 1920, 1080, 0, 0);
  EXPECT_EQ(series(), want);
  Scenario unplugged;
  unplugged.outputs = {{0x60, "DP-1", 1, 0}};
  EXPECT_EQ(passAgainst(unplugged), "");
  expectOutput(want, "DP-1", "normal", 0, 0, 0, 0, 0);
  EXPECT_EQ(want["dmp_x_outputs{name=DP-1,rotation=left}"], 1);
  EXPECT_EQ(series(), want);
  std::filesystem::remove(socketPath("X0"));
  EXPECT_EQ(pass(), kConnectFailed);
  EXPECT_EQ(series(), want);
}

TEST_F(DisplayPassTest, TheLastSocketNameChoosesTheDisplay) {
  struct Case {
    std::vector<std::string> entries;  // the server listens on the first
    int connections;                   // made to the server
    uint32_t root;                     // asked for, 0 when the pass fails
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"X1", "X0"}, 1, 0x100, ""},
      {{"X9", "X10"}, 1, 0x100, ""},
      {{"X0", "sock"}, 0, 0, kConnectFailed},     // "sock" sorts last and is no display name
      {{"X0", "X0-lock"}, 0, 0, kConnectFailed},  // ":0-lock"
      {{"X0", "X0x"}, 0, 0, kConnectFailed},
      {{"X0", "X0.1"}, 1, 0x200, ""},          // screen 1
      {{"X0", "X0.5"}, 1, 0, kConnectFailed},  // a screen the server lacks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.back());
    std::filesystem::remove_all(paths_.socketDir);
    std::filesystem::create_directories(paths_.socketDir);
    Scenario scenario;
    scenario.roots = {0x100, 0x200};
    scenario.outputs = {{0x60, "DP-1", 0, 0}};
    fakex::Server server(socketPath(c.entries[0]), scenario);
    for (size_t i = 1; i < c.entries.size(); ++i) std::ofstream(socketPath(c.entries[i])) << "";
    EXPECT_EQ(pass(), c.message);
    EXPECT_EQ(server.connections(), c.connections);
    const auto requests = server.requests();
    if (c.root == 0) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].word(0), c.root);
  }
}

TEST_F(DisplayPassTest, AMissingSocketDirectoryTriesDisplayZero) {
  paths_.socketDir = dir_ / "none/";
  EXPECT_EQ(pass(), kConnectFailed);
  EXPECT_EQ(series(), (std::map<std::string, double>{}));
}

}  // namespace
