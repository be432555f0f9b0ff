#include "ayuda/log/log_dir_watcher.h"

#include <errno.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/errno_text.h"
#include "common/logger.h"
#include "common/path.h"

namespace ayuda {

bool isNewLogFile(std::string_view path) {
  return path.find("/OpenSplash.log.") != std::string_view::npos;
}

DirectoryEvents parseDirectoryEvents(const char* buffer, size_t length,
                                     const std::string& directory) {
  DirectoryEvents events;
  size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    const char* name = buffer + offset + sizeof event;
    offset += sizeof event + event.len;
    if (offset > length) break;
    if (event.mask & IN_Q_OVERFLOW) {
      events.errors.push_back("inotify event queue overflow, events were lost");
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0) {
      events.created.push_back(
          joinPath(directory, std::string_view(name, strnlen(name, event.len))));
    }
  }
  return events;
}

FileEvents parseFileEvents(const char* buffer, size_t length, int watch) {
  FileEvents events;
  size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    offset += sizeof event + event.len;
    if (offset > length) break;
    if (event.mask & IN_Q_OVERFLOW) events.changed = true;
    if (watch < 0 || event.wd != watch) continue;
    events.changed = true;
    if (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) events.gone = true;
  }
  return events;
}

DirectoryWatcher::DirectoryWatcher(std::string directory)
    : directory_(std::move(directory)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_) LOG_FATAL("inotify_init1: " + errnoText(errno));
  if (::inotify_add_watch(fd_.get(), directory_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) <
      0) {
    LOG_FATAL("inotify_add_watch " + directory_ + ": " + errnoText(errno));
  }
}

WatchEvents DirectoryWatcher::takeEvents(int fileWatch) {
  WatchEvents found;
  // Aligned for the kernel's records; large enough for many events at once.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) LOG_LINE("error: " + errnoText(errno));
      return found;
    }
    const size_t length = static_cast<size_t>(n);
    const FileEvents file = parseFileEvents(buffer, length, fileWatch);
    found.file.changed |= file.changed;
    found.file.gone |= file.gone;
    DirectoryEvents events = parseDirectoryEvents(buffer, length, directory_);
    for (const std::string& error : events.errors) LOG_LINE("error: " + error);
    for (std::string& path : events.created) {
      struct stat st;
      if (!isNewLogFile(path) || ::lstat(path.c_str(), &st) != 0) continue;
      found.newLogFiles.push_back(std::move(path));
    }
  }
}

}  // namespace ayuda
