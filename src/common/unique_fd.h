#pragma once

#include <unistd.h>

#include <utility>

// The one owner of a file descriptor: closes it when it goes, hands it on
// when moved. -1 stands for no descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // For a library that takes the descriptor over and closes it itself.
  int release() { return std::exchange(fd_, -1); }

  // Closes at once and tells whether close(2) succeeded, for a written file
  // whose last write errors only show there.
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

  // A failed close(2) still frees the descriptor on Linux, so there is
  // nothing to retry and nothing to report.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
