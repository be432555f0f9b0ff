#include "common/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/logger.h"

Ticker::Ticker(std::chrono::nanoseconds period)
    : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (fd_ < 0) LOG_FATAL(std::string("timerfd_create: ") + std::strerror(errno));
  const auto ns = period.count() > 0 ? period.count() : 1;
  struct itimerspec timer {};
  timer.it_interval.tv_sec = ns / 1000000000;
  timer.it_interval.tv_nsec = ns % 1000000000;
  timer.it_value = timer.it_interval;
  if (timerfd_settime(fd_, 0, &timer, nullptr) < 0)
    LOG_FATAL(std::string("timerfd_settime: ") + std::strerror(errno));
}

Ticker::~Ticker() { ::close(fd_); }

void Ticker::wait() {
  pollfd p = {fd_, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) > 0 && (p.revents & POLLIN)) {
      uint64_t expirations;
      if (::read(fd_, &expirations, sizeof expirations) == sizeof expirations) return;
    }
  }
}

void Ticker::take() {
  uint64_t expirations;
  (void)::read(fd_, &expirations, sizeof expirations);
}
