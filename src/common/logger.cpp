#include "common/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace logger {
namespace {

std::atomic<bool> fullFormat{false};

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string format(const char* file, int lineNo, std::string_view message) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = stamp;
  if (fullFormat.load(std::memory_order_relaxed)) {
    out += baseName(file);
    out += ':';
    out += std::to_string(lineNo);
    out += ": ";
  }
  out += message;
  if (out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

void useFullFormat() { fullFormat.store(true, std::memory_order_relaxed); }

void line(const char* file, int lineNo, std::string_view message) {
  writeAll(format(file, lineNo, message));
}

void fatal(const char* file, int lineNo, std::string_view message) {
  writeAll(format(file, lineNo, message));
  std::_Exit(1);
}

void bare(std::string_view text) { writeAll(text); }

}  // namespace logger
