#pragma once

#include <chrono>

#include "common/unique_fd.h"

// A periodic timer on a timerfd. Ticks that fall due while one is still
// pending are merged into it, so a slow pass is followed by at most one
// immediate pass, never by a burst of them.
class Ticker {
 public:
  // The first tick comes one period after construction.
  explicit Ticker(std::chrono::nanoseconds period);

  // Blocks until a tick is pending, then takes it.
  void wait();

  // For poll() loops: readable while a tick is pending; call take() then.
  int fd() const { return fd_.get(); }
  void take();

 private:
  UniqueFd fd_;
};
