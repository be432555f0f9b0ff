#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace ayuda {

// Whether the full path of a new entry names a new log file of the player:
// an entry whose name begins with "OpenSplash.log.".
bool isNewLogFile(std::string_view path);

struct DirectoryEvents {
  std::vector<std::string> created;  // full paths of entries created or moved in
  std::vector<std::string> errors;   // watcher errors, as text
};

// Decodes a buffer of inotify events read from the instance that watches
// directory. The followed file's watch shares the instance; its events never
// report a creation or a move in, so they yield nothing here.
DirectoryEvents parseDirectoryEvents(const char* buffer, size_t length,
                                     const std::string& directory);

struct FileEvents {
  bool changed = false;  // the file may have changed: worth reading on
  bool gone = false;     // moved away, removed, or no longer watched
};

// Decodes what a buffer of inotify events says about the file watched as
// watch. Events of earlier watches, whose descriptors differ, are passed
// over; a queue overflow may have lost the file's events, so it counts as a
// change.
FileEvents parseFileEvents(const char* buffer, size_t length, int watch);

struct WatchEvents {
  std::vector<std::string> newLogFiles;  // full paths, in the order they appeared
  FileEvents file;
};

// Reports the new log files that appear in one directory, and the events of
// the followed file, whose watch the caller adds to fd() and removes again.
// One inotify instance serves both because closing one costs the thread
// milliseconds. Failing to set up the watch ends the process: the follower
// cannot work without it.
class DirectoryWatcher {
 public:
  explicit DirectoryWatcher(std::string directory);

  // The inotify instance; readable when events are pending.
  int fd() const { return fd_.get(); }

  // Takes the pending events: the new log files among them, leaving out
  // entries that are already gone again, and those of the file watched as
  // fileWatch (-1 for none). Watcher errors are logged.
  WatchEvents takeEvents(int fileWatch);

 private:
  const std::string directory_;
  UniqueFd fd_;
};

}  // namespace ayuda
