/*
 * Tests pollStatus and the status monitor against a FakePlayer on loopback. A poll sends
 * "networkinfo;" and then "playerinfo;", each on a connection of its own, decodes the JSON replies
 * and sets the queue-size, worker-run and version series. allSeries flattens the registry into
 * name-with-labels to value pairs for comparison. A failed poll returns false, writes one stderr
 * line and leaves the series as they were. A failed networkinfo ends the poll before playerinfo is
 * sent.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/net/ayuda-net.h"
#include "common/logger.h"
#include "fake_player.h"
#include "support/exposition.h"
#include "support/stderr_capture.h"

using namespace ayuda;

using namespace std::chrono_literals;

namespace {

using Then = FakePlayer::Then;
using test_support::allSeries;

// Two queue entries and a refresh time; with kPlayerInfo these give kGoodSeries.
const std::string kNetworkInfo =
    R"({"Status":0,"Details":{"LastForwardAndStoreRefreshUtcTime":"2021-03-04T05:06:07",)"
    R"("DownloadQueue":[{"FileName":"a.mp4","Type":"video"},{"FileName":"b.png","Type":"image"}]}})";
const std::string kPlayerInfo = R"({"Status":0,"Details":{"Version":"2.5.1"}})";

using Series = std::map<std::string, double>;

// What the two good replies above publish.
const Series kGoodSeries = {
    {"dmp_ayuda_download_queue_size{}", 2},
    {"dmp_ayuda_last_worker_run{worker=forward-and-store}", 1614834367},
    {"dmp_ayuda_player_version{version=2.5.1}", 1},
};
// Before any good poll only the queue size exists, at zero.
const Series kQueueAtZero = {{"dmp_ayuda_download_queue_size{}", 0}};

const std::vector<std::string> kBothCommands = {"networkinfo;", "playerinfo;"};

AyudaControlPort portOf(const FakePlayer& player) {
  AyudaControlPort port;
  port.port = player.port();
  // Generous, for loaded machines and sanitizer builds; only the tests of a
  // silent player shorten the read limit.
  port.connectTimeout = 10s;
  port.readTimeout = 10s;
  return port;
}

std::string endpoint(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class AyudaStatusPoll : public ::testing::Test {
 protected:
  // Set once for the suite, since the expected stderr lines below start with the source file name.
  static void SetUpTestSuite() { logger::useFullFormat(); }

  FakePlayer player;
};

TEST_F(AyudaStatusPoll, OnlyTheQueueSizeBeforeTheFirstGoodPoll) {
  metrics::Registry registry;
  setupAyudaStatus(registry);
  EXPECT_EQ(allSeries(registry), kQueueAtZero);
}

// 1 << 20 is 1048576 bytes, the cap named in the several-megabyte failure message.
struct GoodReplyCase {
  const char* name;
  FakePlayer::Answer network;
  FakePlayer::Answer player;
  size_t maxReply = 1 << 20;
};

TEST_F(AyudaStatusPoll, RepliesThatDecode) {
  // kNetworkInfo plus 100 blanks and a line feed; the last case sets the cap to this whole size,
  // line feed included, and it must still decode.
  const std::string padded = kNetworkInfo + std::string(100, ' ') + "\n";
  const std::vector<GoodReplyCase> cases = {
      // The line feed ends the reply: the client must not wait for the close.
      {"line feed, connection kept open",
       {kNetworkInfo + "\n", Then::Wait},
       {kPlayerInfo + "\n", Then::Wait}},
      {"no line feed, then closed", {kNetworkInfo, Then::Close}, {kPlayerInfo, Then::Close}},
      {"bytes after the line feed",
       {kNetworkInfo + "\n{\"Status\":", Then::Wait},
       {kPlayerInfo + "\nnot json\n", Then::Close}},
      {"carriage return and line feed",
       {kNetworkInfo + "\r\n", Then::Close},
       {" \t" + kPlayerInfo + "\r\n", Then::Wait}},
      {"line exactly as long as the cap",
       {padded, Then::Wait},
       {kPlayerInfo, Then::Close},
       padded.size()},
  };
  for (const GoodReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    player.script("networkinfo;", c.network);
    player.script("playerinfo;", c.player);
    // Clearing waits for the previous connection to close, so each case sees only its own two
    // commands.
    player.clearReceived();
    metrics::Registry registry;
    monitorAyudaStatusMetrics metrics = setupAyudaStatus(registry);
    AyudaControlPort port = portOf(player);
    port.maxReply = c.maxReply;

    // A reply that decodes must write nothing to stderr.
    const test_support::StderrCapture stderrCapture;
    EXPECT_TRUE(pollStatus(metrics, port));
    EXPECT_EQ(player.received(), kBothCommands);
    EXPECT_EQ(allSeries(registry), kGoodSeries);
    EXPECT_EQ(stderrCapture.text(), "");
  }
}

struct FailedPollCase {
  const char* name;
  FakePlayer::Answer network;
  FakePlayer::Answer player;
  std::vector<std::string> received;
  std::string message;  // "{to}" stands for the player's address and port
  // The silent cases shorten this to 300 ms, which their messages then name.
  std::chrono::milliseconds readTimeout = 10s;
  size_t maxReply = 1 << 20;
};

// A queue of elements enough to make a reply of several megabytes.
std::string hugeReply() {
  // One empty entry, then more until the text reaches 3 << 20 = 3145728 bytes, three times the
  // default cap.
  std::string reply = R"({"Details":{"DownloadQueue":[{})";
  while (reply.size() < (3u << 20)) reply += R"(,{"FileName":"file.mp4","Type":"video"})";
  return reply + "]}}\n";
}

TEST_F(AyudaStatusPoll, FailedPollsChangeNothing) {
  const FakePlayer::Answer goodNetwork = {kNetworkInfo + "\n", Then::Wait};
  const FakePlayer::Answer goodPlayer = {kPlayerInfo + "\n", Then::Wait};
  const std::string decodeFailure = "Could not parse JSON payload from Ayuda ";
  const std::string readFailure = "Could not read response from Ayuda Player ";
  const std::vector<std::string> networkOnly = {"networkinfo;"};
  const std::vector<FailedPollCase> cases = {
      {"networkinfo closed without a reply",
       {"", Then::Close},
       goodPlayer,
       networkOnly,
       decodeFailure + "invalid JSON: The document is empty."},
      {"networkinfo pretty-printed",
       {"{\n  \"Status\": 0,\n  \"Details\": {}\n}\n", Then::Close},
       goodPlayer,
       networkOnly,
       decodeFailure + "invalid JSON: Missing a name for object member."},
      {"networkinfo with Status as a string",
       {R"({"Status":"0","Details":{}})", Then::Close},
       goodPlayer,
       networkOnly,
       decodeFailure + "cannot decode a JSON string into Status (a 64-bit integer)"},
      {"networkinfo with a blank for the T",
       {R"({"Details":{"LastForwardAndStoreRefreshUtcTime":"2021-03-04 05:06:07"}})", Then::Close},
       goodPlayer,
       networkOnly,
       decodeFailure + "invalid date: '\"2021-03-04 05:06:07\"' did not match "
                       "yyyy-MM-ddThh:mm:ss format: missing T"},
      {"networkinfo with 30 February",
       {R"({"Details":{"LastForwardAndStoreRefreshUtcTime":"2021-02-30T00:00:00"}})", Then::Close},
       goodPlayer,
       networkOnly,
       decodeFailure + "invalid date: '2021-02-30T00:00:00': day out of range"},
      {"networkinfo never answers",
       {"", Then::Silent},
       goodPlayer,
       networkOnly,
       readFailure + "read from {to}: no reply line within 300 ms",
       300ms},
      {"networkinfo of several megabytes",
       {hugeReply(), Then::Close},
       goodPlayer,
       networkOnly,
       readFailure + "read from {to}: reply line longer than 1048576 bytes"},
      {"networkinfo a byte over the cap",
       {kNetworkInfo + "\n", Then::Wait},
       goodPlayer,
       networkOnly,
       readFailure + "read from {to}: reply line longer than 100 bytes",
       10s,
       100},
      {"playerinfo closed without a reply",
       goodNetwork,
       {"", Then::Close},
       kBothCommands,
       decodeFailure + "invalid JSON: The document is empty."},
      {"playerinfo with a numeric version",
       goodNetwork,
       {R"({"Details":{"Version":251}})", Then::Close},
       kBothCommands,
       decodeFailure + "cannot decode a JSON number into Version (a string)"},
      {"playerinfo never answers",
       goodNetwork,
       {"", Then::Silent},
       kBothCommands,
       readFailure + "read from {to}: no reply line within 300 ms",
       300ms},
  };

  metrics::Registry registry;
  monitorAyudaStatusMetrics metrics = setupAyudaStatus(registry);
  player.script("networkinfo;", goodNetwork);
  player.script("playerinfo;", goodPlayer);
  // A good poll first, so each failure below can be checked to leave these series unchanged.
  ASSERT_TRUE(pollStatus(metrics, portOf(player)));
  ASSERT_EQ(allSeries(registry), kGoodSeries);

  for (const FailedPollCase& c : cases) {
    SCOPED_TRACE(c.name);
    player.script("networkinfo;", c.network);
    player.script("playerinfo;", c.player);
    player.clearReceived();
    AyudaControlPort port = portOf(player);
    port.readTimeout = c.readTimeout;
    port.maxReply = c.maxReply;
    std::string message = c.message;
    // Only the first "{to}" is replaced, with the loopback endpoint of the fake player.
    if (const size_t at = message.find("{to}"); at != std::string::npos)
      message.replace(at, 4, endpoint(player.port()));

    const test_support::StderrCapture stderrCapture;
    EXPECT_FALSE(pollStatus(metrics, port));
    // The networkOnly cases show that a failed networkinfo reply ends the poll before playerinfo
    // is sent.
    EXPECT_EQ(player.received(), c.received);
    EXPECT_EQ(stderrCapture.messages(), std::vector<std::string>{"ayuda-net.cpp: " + message});
    EXPECT_EQ(allSeries(registry), kGoodSeries);
  }
}

TEST_F(AyudaStatusPoll, NullRepliesPublishZeroValues) {
  // A bare JSON null for each reply still succeeds, publishing a zero queue and an empty version
  // label.
  player.script("networkinfo;", {"null\n", Then::Wait});
  player.script("playerinfo;", {"null", Then::Close});
  metrics::Registry registry;
  monitorAyudaStatusMetrics metrics = setupAyudaStatus(registry);
  ASSERT_TRUE(pollStatus(metrics, portOf(player)));
  EXPECT_EQ(allSeries(registry),
            (Series{{"dmp_ayuda_download_queue_size{}", 0},
                    {"dmp_ayuda_last_worker_run{worker=forward-and-store}", -62135596800},
                    {"dmp_ayuda_player_version{version=}", 1}}));
}

TEST_F(AyudaStatusPoll, ANewVersionReplacesTheOldSeries) {
  metrics::Registry registry;
  monitorAyudaStatusMetrics metrics = setupAyudaStatus(registry);
  player.script("networkinfo;", {kNetworkInfo, Then::Close});
  player.script("playerinfo;", {kPlayerInfo, Then::Close});
  ASSERT_TRUE(pollStatus(metrics, portOf(player)));
  // Three entries, null and {} included; the refresh time is 10 minutes later, so the value rises
  // by 600 to 1614834967.
  player.script("networkinfo;",
                {R"({"Details":{"LastForwardAndStoreRefreshUtcTime":"2021-03-04T05:16:07",)"
                 R"("DownloadQueue":[null,{},{"FileName":"c.mp4"}]}})",
                 Then::Close});
  // The \xff byte is not valid UTF-8; it comes back as the three-byte replacement character, and
  // the version series from the first poll is gone.
  player.script("playerinfo;", {"{\"Details\":{\"Version\":\"2.6\xff\"}}", Then::Close});
  ASSERT_TRUE(pollStatus(metrics, portOf(player)));
  EXPECT_EQ(allSeries(registry),
            (Series{{"dmp_ayuda_download_queue_size{}", 3},
                    {"dmp_ayuda_last_worker_run{worker=forward-and-store}", 1614834967},
                    {"dmp_ayuda_player_version{version=2.6\xEF\xBF\xBD}", 1}}));
}

TEST(AyudaStatusConnect, RefusedConnectionIsLoggedAndChangesNothing) {
  logger::useFullFormat();
  // Bound but not listening: connecting to it is refused.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address has port 0, so the kernel picks a free port; getsockname reads it back.
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  AyudaControlPort port;
  port.port = ntohs(address.sin_port);

  metrics::Registry registry;
  monitorAyudaStatusMetrics metrics = setupAyudaStatus(registry);
  const test_support::StderrCapture stderrCapture;
  EXPECT_FALSE(pollStatus(metrics, port));
  EXPECT_EQ(stderrCapture.messages(),
            std::vector<std::string>{
                "ayuda-net.cpp: Failed to connect to Ayuda Player control port connect to " +
                endpoint(port.port) + ": Connection refused"});
  // A failed connect leaves only the initial queue size.
  EXPECT_EQ(allSeries(registry), kQueueAtZero);
  ::close(socket);
}

TEST(AyudaStatusMonitor, FirstPollComesAtOnce) {
  // The monitor's thread runs for the life of the process, so what it uses
  // must too.
  static FakePlayer& player = *new FakePlayer;
  static metrics::Registry& registry = *new metrics::Registry;
  player.script("networkinfo;", {kNetworkInfo, Then::Close});
  player.script("playerinfo;", {kPlayerInfo, Then::Close});
  // An hour: only a poll before the first tick can fill the families.
  MonitorAyudaStatus({1h, registry}, portOf(player));
  // The poll runs on the monitor's thread, so the registry is checked every 10 ms for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (allSeries(registry) != kGoodSeries && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(allSeries(registry), kGoodSeries);
  // One connection each for networkinfo and playerinfo, so no second poll came while waiting.
  EXPECT_EQ(player.received(), kBothCommands);
}

}  // namespace
