#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "ayuda/log/log_follower.h"
#include "common/unique_fd.h"

namespace ayuda {

// Follows one log file from its end as found when opened, and hands each
// complete line appended to it to a consumer. It never opens the path again:
// once the file is moved away, removed, or cannot be read or watched, the
// stream of lines ends.
class FileFollower {
 public:
  // Watches the file on the inotify instance watches, which outlives the
  // follower. Not being able to open the file ends the process.
  FileFollower(int watches, const std::string& path, size_t blockBytes);
  ~FileFollower();

  // The file's watch descriptor on the instance; -1 once the stream has
  // ended.
  int watch() const { return watch_; }

  enum class Progress { CaughtUp, MoreToRead, Ended };

  // Reads on and hands over what is complete, for at most a few blocks so
  // that its caller stays responsive; MoreToRead asks to be called again at
  // once. A file found shorter than the read position was truncated and is
  // read again from its beginning. goneNoticed tells that the watch reported
  // the file moved away or removed: what is there is still read, then the
  // stream ends.
  Progress readOn(AyudaLogConsumer& consumer, bool goneNoticed);

  // Stops following; a line handed over in part is abandoned.
  void close(AyudaLogConsumer& consumer);

 private:
  // Hands over the lines in buffer_[0, length) and returns how many bytes
  // were handed over; the rest is read again next time.
  size_t handOver(size_t length, AyudaLogConsumer& consumer);
  void abandonPiece(AyudaLogConsumer& consumer);
  void end(AyudaLogConsumer& consumer);
  void closeFiles();

  const size_t blockBytes_;
  std::unique_ptr<char[]> buffer_;
  const int watches_;
  UniqueFd fileFd_;
  int watch_ = -1;
  off_t position_ = 0;
  bool gone_ = false;             // moved away or removed: read what is there, then end
  bool pieceHandedOver_ = false;  // part of the current line already went to the consumer
};

}  // namespace ayuda
