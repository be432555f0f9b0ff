#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ayuda {

// directory and name joined by one slash, cleaned lexically.
std::string joinPath(const std::string& directory, std::string_view name);

// Whether the full path of a new entry names a new log file of the player:
// an entry whose name begins with "OpenSplash.log.".
bool isNewLogFile(std::string_view path);

struct DirectoryEvents {
  std::vector<std::string> created;  // full paths of entries created or moved in
  std::vector<std::string> errors;   // watcher errors, as text
};

// Decodes a buffer of inotify events read from a watch on directory.
DirectoryEvents parseDirectoryEvents(const char* buffer, size_t length,
                                     const std::string& directory);

// Reports the new log files that appear in one directory. Failing to set up
// the watch ends the process: the follower cannot work without it.
class DirectoryWatcher {
 public:
  explicit DirectoryWatcher(std::string directory);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Readable when events are pending.
  int fd() const { return fd_; }

  // Takes the pending events and returns the full paths of the new log
  // files among them, in the order they appeared, leaving out entries that
  // are already gone again. Watcher errors are logged.
  std::vector<std::string> newLogFiles();

 private:
  const std::string directory_;
  int fd_;
};

}  // namespace ayuda
