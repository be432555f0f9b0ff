#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "common/unique_fd.h"

// A periodic timer on a timerfd. Ticks that fall due while one is still
// pending are merged into it, so a slow pass is followed by at most one
// immediate pass, never by a burst of them.
class Ticker {
 public:
  // The read(2) of the timer; tests inject failures through it.
  using TimerRead = std::function<ssize_t(int fd, void* buf, size_t len)>;

  // The first tick comes one period after construction.
  explicit Ticker(std::chrono::nanoseconds period, TimerRead read = ::read);

  // Blocks until a tick is pending, then takes it.
  void wait();

 private:
  std::chrono::nanoseconds period_;
  TimerRead read_;
  UniqueFd fd_;
};
