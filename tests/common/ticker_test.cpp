#include "common/ticker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool pending(const Ticker& t) {
  struct pollfd p {
    t.fd(), POLLIN, 0
  };
  return poll(&p, 1, 0) == 1;
}

TEST(Ticker, FirstTickAfterOnePeriod) {
  const auto start = std::chrono::steady_clock::now();
  Ticker t(200ms);
  EXPECT_FALSE(pending(t));
  t.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Ticker, TicksMissedDuringSlowWorkCollapseIntoOne) {
  Ticker t(50ms);
  std::this_thread::sleep_for(275ms);  // five ticks fall due
  ASSERT_TRUE(pending(t));
  t.take();
  EXPECT_FALSE(pending(t));  // not four more
  t.wait();                  // the next one comes on the period's grid
}

}  // namespace
