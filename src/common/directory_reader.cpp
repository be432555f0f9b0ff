#include "common/directory_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

UniqueFd openDirectory(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

const char* DirectoryReader::next() {
  for (;;) {
    if (at_ == filled_) {
      if (error_ != 0) return nullptr;
      const ssize_t n = ::getdents64(fd_, buffer_, sizeof buffer_);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return nullptr;
      }
      if (n == 0) return nullptr;
      at_ = 0;
      filled_ = static_cast<size_t>(n);
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + at_);
    at_ += entry->d_reclen;
    if (!isDotOrDotDot(entry->d_name)) return entry->d_name;
  }
}
