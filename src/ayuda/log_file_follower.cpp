#include "ayuda/log_file_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/logger.h"

namespace ayuda {
namespace {

// Bounds the time spent on one file before the caller looks at its other
// descriptors again.
constexpr int kBlocksPerTurn = 16;

}  // namespace

FileFollower::FileFollower(const std::string& path, size_t blockBytes)
    : blockBytes_(blockBytes), buffer_(new char[blockBytes]) {
  // Non-blocking so that a FIFO among the log files cannot stall the thread.
  fileFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fileFd_ < 0) LOG_FATAL("open " + path + ": " + std::strerror(errno));
  watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  struct stat st;
  if (watchFd_ < 0 ||
      ::inotify_add_watch(watchFd_, path.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0 ||
      ::fstat(fileFd_, &st) != 0) {
    // A file that cannot be watched gives no lines at all.
    closeFiles();
    return;
  }
  // Taken after the watch is in place, so that every later append is
  // followed by a notification.
  position_ = st.st_size;
}

FileFollower::~FileFollower() { closeFiles(); }

FileFollower::Progress FileFollower::readOn(AyudaLogConsumer& consumer, bool notified) {
  if (fileFd_ < 0) return Progress::Ended;
  if (notified && !takeNotifications()) gone_ = true;
  struct stat st;
  if (::fstat(fileFd_, &st) != 0) {
    end(consumer);
    return Progress::Ended;
  }
  if (st.st_nlink == 0) gone_ = true;
  if (st.st_size < position_) {
    abandonPiece(consumer);
    position_ = 0;
  }
  for (int block = 0; block < kBlocksPerTurn; ++block) {
    const ssize_t n = ::pread(fileFd_, buffer_.get(), blockBytes_, position_);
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

bool FileFollower::takeNotifications() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watchFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    for (size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      offset += sizeof event + event.len;
      if (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) gone_ = true;
    }
  }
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
  if (fileFd_ >= 0) ::close(fileFd_);
  if (watchFd_ >= 0) ::close(watchFd_);
  fileFd_ = -1;
  watchFd_ = -1;
}

void FileFollower::close(AyudaLogConsumer& consumer) {
  if (fileFd_ >= 0) end(consumer);
}

}  // namespace ayuda
