#include "agent/monitor_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct FakePaths {
  std::string root = "/fixed";
};

// What a fake start function saw; start functions are plain functions, so
// the fakes report through these.
struct Call {
  std::thread::id thread;
  const metrics::Registry* registry = nullptr;
  std::chrono::nanoseconds interval{0};
  std::string root;
};
std::promise<Call> pollingCall;
std::promise<Call> streamingCall;
std::promise<void> streamingMayEnd;
std::promise<void> streamingEnded;

void fakePolling(const metrics::PollingMonitorConfiguration& config, const FakePaths& paths) {
  pollingCall.set_value(
      {std::this_thread::get_id(), &config.Registry, config.PollInterval, paths.root});
}

void fakeStreaming(metrics::Registry& registry, const FakePaths& paths) {
  // Taken before reporting, so that nothing here touches the globals after
  // the test has seen the monitor end and the process may be exiting.
  std::future<void> mayEnd = streamingMayEnd.get_future();
  streamingCall.set_value({std::this_thread::get_id(), &registry, {}, paths.root});
  // Bounded, so that a start that waited for the monitor fails rather than
  // hangs.
  mayEnd.wait_for(10s);
  streamingEnded.set_value();
}

TEST(MonitorStart, PollingMonitorStartsOnTheCallingThreadWithItsInterval) {
  metrics::Registry registry;
  std::future<Call> seen = pollingCall.get_future();
  polling(fakePolling, 120s)(registry);
  // Already done when start returns: the polling monitor returns at once.
  ASSERT_EQ(seen.wait_for(0s), std::future_status::ready);
  const Call c = seen.get();
  EXPECT_EQ(c.thread, std::this_thread::get_id());
  EXPECT_EQ(c.registry, &registry);
  EXPECT_EQ(c.interval, 120s);
  EXPECT_EQ(c.root, "/fixed");
}

TEST(MonitorStart, StreamingMonitorRunsOnAThreadOfItsOwnWithoutBeingWaitedFor) {
  static metrics::Registry registry;  // the thread may outlive the test
  std::future<Call> seen = streamingCall.get_future();
  std::future<void> ended = streamingEnded.get_future();
  // Returns although the monitor does not end until it is let go below.
  streaming(fakeStreaming)(registry);
  const Call c = seen.get();
  streamingMayEnd.set_value();
  // The detached thread must be done with the globals before they are
  // destroyed at exit.
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_NE(c.thread, std::this_thread::get_id());
  EXPECT_EQ(c.registry, &registry);
  EXPECT_EQ(c.root, "/fixed");
}

TEST(MonitorStart, PlayerMonitorsRunInTheAyudaProfileOnly) {
  const struct {
    RunsIn profiles;
    const char* profile;
    bool runs;
  } cases[] = {
      {RunsIn::EveryProfile, kProfileAyuda, true},
      {RunsIn::EveryProfile, kProfileBroadsign, true},
      {RunsIn::AyudaProfile, kProfileAyuda, true},
      {RunsIn::AyudaProfile, kProfileBroadsign, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(runsInProfile({c.profiles, {}}, c.profile), c.runs);
  }
}

}  // namespace
