#include "common/ticker.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "common/errno_text.h"
#include "common/logger.h"

Ticker::Ticker(std::chrono::nanoseconds period, TimerRead read)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      read_(std::move(read)),
      fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
  if (!fd_) LOG_FATAL("timerfd_create: " + errnoText(errno));
  struct itimerspec timer {};
  timer.it_interval.tv_sec = period_.count() / 1000000000;
  timer.it_interval.tv_nsec = period_.count() % 1000000000;
  timer.it_value = timer.it_interval;
  if (timerfd_settime(fd_.get(), 0, &timer, nullptr) < 0)
    LOG_FATAL("timerfd_settime: " + errnoText(errno));
}

void Ticker::wait() {
  for (;;) {
    uint64_t expirations;
    const ssize_t n = read_(fd_.get(), &expirations, sizeof expirations);
    if (n == sizeof expirations) return;
    if (n < 0 && errno == EINTR) continue;
    // The timer cannot be read, which no correct descriptor does: a tick is
    // waited for by the clock instead, so that the loop keeps its pace
    // rather than burning a core on reads that fail again at once.
    std::this_thread::sleep_for(period_);
    return;
  }
}
