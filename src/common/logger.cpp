#include "common/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/write_all.h"

namespace logger {
namespace {

std::atomic<bool> fullFormat{false};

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
  // A failed write has nowhere left to be reported.
  writeAll(STDERR_FILENO, format(file, lineNo, message));
}

void fatal(const char* file, int lineNo, std::string_view message) {
  writeAll(STDERR_FILENO, format(file, lineNo, message));
  std::_Exit(1);
}

void bare(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace logger
