#include "ayuda/log/log_file_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/errno_text.h"
#include "common/logger.h"

namespace ayuda {
namespace {

// Bounds the time spent on one file before the caller looks at its other
// descriptors again.
constexpr int kBlocksPerTurn = 16;

}  // namespace

FileFollower::FileFollower(int watches, const std::string& path, size_t blockBytes)
    : blockBytes_(blockBytes), buffer_(new char[blockBytes]), watches_(watches) {
  // Non-blocking so that a FIFO among the log files cannot stall the thread.
  fileFd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fileFd_) LOG_FATAL("open " + path + ": " + errnoText(errno));
  // Only a watch of its own: an entry that leads to the watched directory
  // must not take over the directory's watch.
  watch_ =
      ::inotify_add_watch(watches_, path.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_MASK_CREATE);
  struct stat st;
  if (watch_ < 0 || ::fstat(fileFd_.get(), &st) != 0) {
    // A file that cannot be watched gives no lines at all.
    closeFiles();
    return;
  }
  // Taken after the watch is in place, so that every later append is
  // followed by a notification.
  position_ = st.st_size;
}

FileFollower::~FileFollower() { closeFiles(); }

FileFollower::Progress FileFollower::readOn(AyudaLogConsumer& consumer, bool goneNoticed) {
  if (!fileFd_) return Progress::Ended;
  if (goneNoticed) gone_ = true;
  struct stat st;
  if (::fstat(fileFd_.get(), &st) != 0) {
    end(consumer);
    return Progress::Ended;
  }
  if (st.st_nlink == 0) gone_ = true;
  if (st.st_size < position_) {
    abandonPiece(consumer);
    position_ = 0;
  }
  for (int block = 0; block < kBlocksPerTurn; ++block) {
    const ssize_t n = ::pread(fileFd_.get(), buffer_.get(), blockBytes_, position_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end(consumer);
      return Progress::Ended;
    }
    position_ += static_cast<off_t>(handOver(static_cast<size_t>(n), consumer));
    if (static_cast<size_t>(n) < blockBytes_) {
      if (!gone_) return Progress::CaughtUp;
      end(consumer);
      return Progress::Ended;
    }
  }
  return Progress::MoreToRead;
}

size_t FileFollower::handOver(size_t length, AyudaLogConsumer& consumer) {
  const char* const data = buffer_.get();
  size_t start = 0;
  while (const void* lineFeed = std::memchr(data + start, '\n', length - start)) {
    const size_t end = static_cast<size_t>(static_cast<const char*>(lineFeed) - data);
    consumer.take({std::string_view(data + start, end - start), true});
    pieceHandedOver_ = false;
    start = end + 1;
  }
  if (start == 0 && length == blockBytes_) {
    // A whole block without a line feed: too long to hold back.
    consumer.take({std::string_view(data, length), false});
    pieceHandedOver_ = true;
    return length;
  }
  return start;
}

void FileFollower::abandonPiece(AyudaLogConsumer& consumer) {
  if (pieceHandedOver_) consumer.lineAbandoned();
  pieceHandedOver_ = false;
}

void FileFollower::end(AyudaLogConsumer& consumer) {
  abandonPiece(consumer);
  closeFiles();
}

void FileFollower::closeFiles() {
  // Fails harmlessly when the kernel has dropped the watch already.
  if (watch_ >= 0) ::inotify_rm_watch(watches_, watch_);
  fileFd_.reset();
  watch_ = -1;
}

void FileFollower::close(AyudaLogConsumer& consumer) {
  if (fileFd_) end(consumer);
}

}  // namespace ayuda
