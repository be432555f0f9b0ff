#include "agent/metrics_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

#include "common/path.h"
#include "metrics/exposition.h"

namespace {

std::string nineDigits() {
  thread_local std::mt19937 random{std::random_device{}()};
  char digits[16];
  std::snprintf(
      digits, sizeof digits, "%09u",
      static_cast<unsigned>(std::uniform_int_distribution<unsigned>(0, 999999999)(random)));
  return digits;
}

// Creates the temporary file exclusively; returns its descriptor or -1.
int createTemporary(const std::string& metricsFilename, std::string& tempPath) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tempPath = temporaryPath(metricsFilename, nineDigits());
    if (tempPath.empty()) return -1;
    const int fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string temporaryPath(const std::string& metricsFilename, std::string_view digits) {
  const std::string base = baseOf(metricsFilename);
  if (base.find('/') != std::string::npos) return "";
  std::string dir = directoryOf(metricsFilename);
  if (dir.back() != '/') dir += '/';
  const size_t star = base.rfind('*');
  if (star == std::string::npos) return dir + base + std::string(digits);
  return dir + base.substr(0, star) + std::string(digits) + base.substr(star + 1);
}

bool writeMetricsFile(const std::string& metricsFilename, const metrics::Registry& registry) {
  std::string tempPath;
  int fd = createTemporary(metricsFilename, tempPath);
  if (fd < 0) return false;

  std::string text;
  metrics::appendExposition(text, registry.snapshot());
  bool ok = writeAll(fd, text);
  if (ok) {
    ok = ::close(fd) == 0;
    fd = -1;
  }
  ok = ok && ::chmod(tempPath.c_str(), 0644) == 0;
  ok = ok && ::rename(tempPath.c_str(), metricsFilename.c_str()) == 0;
  if (fd >= 0) ::close(fd);
  // After a successful rename the temporary name is gone; unlinking it then
  // could only hit another process's file.
  if (!ok) ::unlink(tempPath.c_str());
  return ok;
}

void writeMetrics(std::string metricsFilename, const metrics::Registry& registry, Ticker& signal) {
  for (;;) {
    signal.wait();
    writeMetricsFile(metricsFilename, registry);
  }
}
