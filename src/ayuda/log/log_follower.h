#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace ayuda {

inline constexpr char kAyudaLogDirectory[] = "/opt/ayuda/splashplayer/lib/log";

struct AyudaLogPaths {
  std::string logDirectory = kAyudaLogDirectory;
};

struct AyudaWatcherOptions {
  // Pause between two listings while the directory is missing or empty.
  std::chrono::milliseconds searchRetry{10'000};
  // The followed file is read again after this long without a change
  // notification, in case one was missed.
  std::chrono::milliseconds reread{10'000};
  // Size of each read, and so the longest line that reaches the consumer in
  // one piece. Longer lines come in pieces, so memory stays bounded however
  // long a line grows.
  size_t readBlockBytes = size_t{256} * 1024;
};

// One log line, or one piece of a line longer than the read block. Message
// is the line's bytes as read, without its line feed (a carriage return
// before it stays); it views the follower's buffer and is valid only during
// the call that hands it over.
struct AyudaLogMessage {
  std::string_view Message;
  // False for every piece of a long line but its last.
  bool lineEnds = true;
};

// The one consumer of the follower. It is called on the follower's thread,
// which reads nothing more until the call returns: the log file itself is the
// only buffer between the player and the consumer.
class AyudaLogConsumer {
 public:
  virtual ~AyudaLogConsumer() = default;
  virtual void take(const AyudaLogMessage& message) = 0;
  // The pieces handed over since the last line end belong to a line that
  // will never be completed (the file was truncated, moved away or replaced
  // by a new log file): forget them.
  virtual void lineAbandoned() = 0;
};

// The path of the newest entry of any kind and name in directory by
// modification time (a symbolic link by its own time); among entries of the
// same time the first by name. Fails when the directory cannot be listed or
// has no entry.
Expected<std::string> findLatestLog(const std::string& directory);

// Follows the newest entry of the player's log directory and, as the player
// starts new log files there, each new one, from its end at the moment it
// is opened; every complete line appended while a file is followed reaches
// the consumer once, in file order.
class AyudaWatcher {
 public:
  AyudaWatcher(AyudaLogPaths paths, AyudaWatcherOptions options);

  // Runs the follower on the calling thread, handing every line to consumer,
  // until stop() is called; in the agent that is never.
  void run(AyudaLogConsumer& consumer);

  // Makes run() return soon; callable from any thread, also before run().
  void stop();

  // Progress, for tests and benchmarks that must know when appending to a
  // file is followed: files opened for following, and files whose stream
  // ended because they were moved away, removed or failed.
  uint64_t filesOpened() const { return filesOpened_.load(); }
  uint64_t streamsEnded() const { return streamsEnded_.load(); }

 private:
  const AyudaLogPaths paths_;
  const AyudaWatcherOptions options_;
  const UniqueFd stopFd_;
  std::atomic<uint64_t> filesOpened_{0};
  std::atomic<uint64_t> streamsEnded_{0};
};

AyudaWatcher NewAyudaWatcher(AyudaLogPaths paths = {}, AyudaWatcherOptions options = {});

}  // namespace ayuda
