#include "bench_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "ayuda/log/ayuda.h"
#include "ayuda/log/log_follower.h"
#include "metrics/registry.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kWriteBytes = 1 << 20;
// The counters must move at least once in this long, else the run failed.
constexpr auto kStallLimit = 10s;

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits until done() holds, giving up when progress() stands still too long.
template <class Done, class Progress>
bool waitFor(Done done, Progress progress) {
  auto last = progress();
  auto lastChange = Clock::now();
  while (!done()) {
    std::this_thread::sleep_for(100us);
    const auto now = progress();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange > kStallLimit) {
      return false;
    }
  }
  return true;
}

// Appends the source file to the log in kWriteBytes writes; the number of
// complete lines appended, or -1.
int64_t appendLines(int source, int log) {
  std::vector<char> block(kWriteBytes);
  int64_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(source, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return lines;
    for (const char* p = block.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', block.data() + n - p))); ++p) {
      ++lines;
    }
    if (!writeAll(log, block.data(), static_cast<size_t>(n))) return -1;
  }
}

double threadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  timespec ts{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &ts) != 0) {
    return -1;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int followLog(const std::string& dir, const std::string& lines) {
  const int source = ::open(lines.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    std::fprintf(stderr, "dmp-bench: %s: %s\n", lines.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string logPath = dir + "/OpenSplash.log.bench-" + std::to_string(::getpid());
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    std::fprintf(stderr, "dmp-bench: %s: %s\n", logPath.c_str(), std::strerror(errno));
    ::close(source);
    return 1;
  }
  int status = 1;
  if (const Expected<std::string> latest = ayuda::findLatestLog(dir);
      !latest || *latest != logPath) {
    std::fprintf(stderr, "dmp-bench: %s holds an entry newer than %s\n", dir.c_str(),
                 logPath.c_str());
  } else {
    metrics::Registry registry;
    const std::vector<Metric> rules = ayuda::setup(registry);
    ayuda::AyudaErrorCounter counter(rules);
    ayuda::AyudaWatcher watcher = ayuda::NewAyudaWatcher({.logDirectory = dir});
    std::thread follower([&] { watcher.run(counter); });

    // The follower reads from the end it finds when it opens the file.
    const bool following = waitFor([&] { return watcher.filesOpened() > 0; }, [] { return 0; });
    const Clock::time_point start = Clock::now();
    const int64_t appended = following ? appendLines(source, log) : -1;
    const std::chrono::duration<double> appending = Clock::now() - start;
    const bool counted =
        appended >= 0 &&
        waitFor([&] { return counter.linesCounted() >= static_cast<uint64_t>(appended); },
                [&] { return counter.linesCounted(); });
    const std::chrono::duration<double> took = Clock::now() - start;
    // The agent's own share, without the appending that stands in for the player.
    const double followerCpu = threadCpuSeconds(follower);
    watcher.stop();
    follower.join();

    if (counted) {
      std::printf(
          "lines %lld\nseconds %.3f\nlines_per_second %.0f\nappend_seconds %.3f\n"
          "follower_cpu_seconds %.3f\n",
          static_cast<long long>(appended), took.count(), appended / took.count(),
          appending.count(), followerCpu);
      for (const Metric& rule : rules) {
        std::printf("counter %s %.0f\n", rule.Pattern.text().c_str(), rule.Collector.value());
      }
      status = 0;
    } else if (!following) {
      std::fprintf(stderr, "dmp-bench: the follower did not open %s\n", logPath.c_str());
    } else {
      std::fprintf(stderr, "dmp-bench: the follower stopped counting at %llu lines\n",
                   static_cast<unsigned long long>(counter.linesCounted()));
    }
  }
  ::close(log);
  ::close(source);
  ::unlink(logPath.c_str());
  return status;
}

}  // namespace bench
