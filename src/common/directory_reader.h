#pragma once

#include <dirent.h>

#include <cstddef>
#include <string>

#include "common/unique_fd.h"

// Opens a directory for listing; no descriptor when that fails (errno says
// why).
UniqueFd openDirectory(const std::string& path);

// Reads the entries of an open directory a buffer at a time, without
// allocating: the process table lists hundreds of entries every pass, and
// the download walk one directory after another. "." and ".." are passed
// over; the order is the file system's.
class DirectoryReader {
 public:
  // The descriptor stays the caller's, open while this reads.
  explicit DirectoryReader(int dirFd) : fd_(dirFd) {}
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // The next entry's name, valid until the following call; nullptr at the
  // end, or once a read has failed.
  const char* next();

  // The errno of the failed read, 0 while none has failed.
  int error() const { return error_; }

 private:
  static constexpr size_t kBufferSize = 8192;

  int fd_;
  int error_ = 0;
  size_t at_ = 0;
  size_t filled_ = 0;
  alignas(dirent64) char buffer_[kBufferSize];
};
