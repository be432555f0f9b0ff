#include "ayuda/log/log_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "ayuda/log/log_dir_watcher.h"
#include "ayuda/log/log_file_follower.h"
#include "common/directory_reader.h"
#include "common/errno_text.h"
#include "common/logger.h"
#include "common/path.h"

namespace ayuda {
namespace {

using Clock = std::chrono::steady_clock;

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Milliseconds until deadline for poll(), rounded up so that a wake-up never
// comes before it.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

Expected<std::string> findLatestLog(const std::string& directory) {
  const UniqueFd dir = openDirectory(directory);
  if (!dir) return fail("open " + directory + ": " + errnoText(errno));
  std::string bestName;
  timespec bestTime{};
  DirectoryReader entries(dir.get());
  while (const char* entry = entries.next()) {
    const std::string_view name = entry;
    struct stat st;
    if (::fstatat(dir.get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since the listing began: not an entry any more.
      if (errno == ENOENT) continue;
      return fail("lstat " + joinPath(directory, name) + ": " + errnoText(errno));
    }
    if (bestName.empty() || newer(st.st_mtim, bestTime) ||
        (sameTime(st.st_mtim, bestTime) && name < bestName)) {
      bestName = name;
      bestTime = st.st_mtim;
    }
  }
  if (entries.error() != 0) return fail("read " + directory + ": " + errnoText(entries.error()));
  if (bestName.empty()) return fail(directory + " has no entries");
  return joinPath(directory, bestName);
}

AyudaWatcher::AyudaWatcher(AyudaLogPaths paths, AyudaWatcherOptions options)
    : paths_(std::move(paths)),
      options_(options),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stopFd_) LOG_FATAL("eventfd: " + errnoText(errno));
}

void AyudaWatcher::stop() {
  const uint64_t one = 1;
  // Cannot fail short of a full counter, which a single stop never reaches.
  [[maybe_unused]] const ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
}

void AyudaWatcher::run(AyudaLogConsumer& consumer) {
  const std::string& directory = paths_.logDirectory;
  auto stopped = [this](int timeoutMs) {
    pollfd p{stopFd_.get(), POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
    return (p.revents & POLLIN) != 0;
  };

  Expected<std::string> latest = findLatestLog(directory);
  while (!latest) {
    if (stopped(static_cast<int>(options_.searchRetry.count()))) return;
    latest = findLatestLog(directory);
  }

  DirectoryWatcher watches(directory);
  auto follower = std::make_unique<FileFollower>(watches.fd(), *latest, options_.readBlockBytes);
  ++filesOpened_;
  // A first pass at once tells whether the new file can be watched at all.
  bool readAtOnce = true;
  bool ended = false;
  Clock::time_point lastNotice = Clock::now();

  for (;;) {
    pollfd fds[2] = {{stopFd_.get(), POLLIN, 0}, {watches.fd(), POLLIN, 0}};
    int timeout = -1;
    if (readAtOnce) {
      timeout = 0;
    } else if (follower->watch() >= 0) {
      timeout = millisecondsUntil(lastNotice + options_.reread);
    }
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      LOG_FATAL("poll: " + errnoText(errno));
    }
    if (fds[0].revents & POLLIN) return;
    FileEvents fileEvents;

    if (fds[1].revents & POLLIN) {
      // Events of a watch removed before are told apart by its descriptor,
      // which the kernel hands out again only after wrapping around.
      const WatchEvents events = watches.takeEvents(follower->watch());
      fileEvents = events.file;
      for (const std::string& path : events.newLogFiles) {
        follower->close(consumer);
        follower = std::make_unique<FileFollower>(watches.fd(), path, options_.readBlockBytes);
        ++filesOpened_;
        readAtOnce = true;
        ended = false;
        fileEvents = {};  // they were the previous file's
        lastNotice = Clock::now();
      }
    }

    const bool notified = fileEvents.changed;
    const bool rereadDue = follower->watch() >= 0 && Clock::now() >= lastNotice + options_.reread;
    if (!(readAtOnce || notified || rereadDue)) continue;
    if (notified || rereadDue) lastNotice = Clock::now();
    const FileFollower::Progress progress = follower->readOn(consumer, fileEvents.gone);
    readAtOnce = progress == FileFollower::Progress::MoreToRead;
    if (progress == FileFollower::Progress::Ended && !ended) {
      ended = true;
      ++streamsEnded_;
    }
  }
}

AyudaWatcher NewAyudaWatcher(AyudaLogPaths paths, AyudaWatcherOptions options) {
  return AyudaWatcher(std::move(paths), options);
}

}  // namespace ayuda
