#include "common/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/errno_text.h"
#include "common/logger.h"

Ticker::Ticker(std::chrono::nanoseconds period)
    : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!fd_) LOG_FATAL("timerfd_create: " + errnoText(errno));
  const auto ns = period.count() > 0 ? period.count() : 1;
  struct itimerspec timer {};
  timer.it_interval.tv_sec = ns / 1000000000;
  timer.it_interval.tv_nsec = ns % 1000000000;
  timer.it_value = timer.it_interval;
  if (timerfd_settime(fd_.get(), 0, &timer, nullptr) < 0)
    LOG_FATAL("timerfd_settime: " + errnoText(errno));
}

void Ticker::wait() {
  pollfd p = {fd_.get(), POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) > 0 && (p.revents & POLLIN)) {
      uint64_t expirations;
      if (::read(fd_.get(), &expirations, sizeof expirations) == sizeof expirations) return;
    }
  }
}

void Ticker::take() {
  uint64_t expirations;
  // Nothing to do when no tick was pending after all: the caller polls again.
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
}
