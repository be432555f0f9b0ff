#include "common/ticker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Ticker, FirstTickAfterOnePeriod) {
  const auto start = std::chrono::steady_clock::now();
  Ticker t(200ms);
  t.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Ticker, TicksMissedDuringSlowWorkCollapseIntoOne) {
  const auto start = std::chrono::steady_clock::now();
  Ticker t(50ms);
  std::this_thread::sleep_for(275ms);  // five ticks fall due
  t.wait();                            // they are one pending tick
  t.wait();                            // not four more: the next one comes on the period's grid
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// A read of the timer that fails with error for its first `failures` calls,
// then reads the real timer; it counts its calls.
struct FailingRead {
  int error;
  int failures;
  int calls = 0;

  ssize_t operator()(int fd, void* buf, size_t len) {
    if (++calls > failures) return ::read(fd, buf, len);
    errno = error;
    return -1;
  }
};

// A timer that cannot be read must not be read again at once, over and over:
// each wait then lasts one period by the clock, with one read. An
// interrupted read is retried at once, as it cannot repeat by itself.
TEST(Ticker, FailedReadsAreNotRepeatedAtOnce) {
  constexpr int kWaits = 3;
  // A ticker that read again at once would use up all of a thousand failures
  // in its first wait.
  const struct {
    int error;
    int failures;
    int reads;  // over kWaits waits
  } cases[] = {{EIO, 1000, kWaits}, {EBADF, 1000, kWaits}, {EINTR, 1, kWaits + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    FailingRead read{c.error, c.failures};
    Ticker t(1ms, std::ref(read));
    for (int i = 0; i < kWaits; ++i) t.wait();
    EXPECT_EQ(read.calls, c.reads);
  }
}

}  // namespace
