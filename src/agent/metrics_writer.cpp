#include "agent/metrics_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

#include "common/path.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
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

// Creates the temporary file exclusively; no descriptor when that fails.
UniqueFd createTemporary(const std::string& metricsFilename, std::string& tempPath) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tempPath = temporaryPath(metricsFilename, nineDigits());
    if (tempPath.empty()) return {};
    UniqueFd fd(::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return {};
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
  UniqueFd fd = createTemporary(metricsFilename, tempPath);
  if (!fd) return false;

  std::string text;
  metrics::appendExposition(text, registry.snapshot());
  bool ok = writeAll(fd.get(), text) && fd.close();
  ok = ok && ::chmod(tempPath.c_str(), 0644) == 0;
  ok = ok && ::rename(tempPath.c_str(), metricsFilename.c_str()) == 0;
  fd.reset();
  // After a successful rename the temporary name is gone; unlinking it then
  // could only hit another process's file.
  if (!ok) ::unlink(tempPath.c_str());
  return ok;
}

void writeMetrics(const std::string& metricsFilename, const metrics::Registry& registry,
                  Ticker& signal) {
  for (;;) {
    signal.wait();
    writeMetricsFile(metricsFilename, registry);
  }
}
