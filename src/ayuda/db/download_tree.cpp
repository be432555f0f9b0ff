#include "ayuda/db/download_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/path.h"

namespace ayuda {

namespace {

constexpr size_t kReadBufferSize = size_t{32} * 1024;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool dirNames::read(int dirFd, std::vector<char>& buffer) {
  arena_.clear();
  starts_.clear();
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      if (isDotOrDotDot(entry->d_name)) continue;
      starts_.push_back(arena_.size());
      arena_.append(entry->d_name, std::strlen(entry->d_name) + 1);
    }
  }
  const char* base = arena_.data();
  std::sort(starts_.begin(), starts_.end(),
            [base](size_t a, size_t b) { return std::strcmp(base + a, base + b) < 0; });
  return true;
}

newestModTimeVisitor::newestModTimeVisitor() : buffer_(kReadBufferSize) {}

void newestModTimeVisitor::visit(int parentFd, const char* name, std::string_view parentPath,
                                 int64_t* latest) {
  path_.assign(parentPath);
  visitEntry(parentFd, name, 0, latest);
}

void newestModTimeVisitor::visitEntry(int parentFd, const char* name, size_t depth,
                                      int64_t* latest) {
  ++visited_;
  struct stat st;
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    reportFailure(name);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    *latest = std::max<int64_t>(*latest, st.st_mtim.tv_sec);
    return;
  }
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (levels_.size() <= depth) levels_.emplace_back();
  dirNames& names = levels_[depth];
  if (fd < 0 || !names.read(fd, buffer_)) {
    if (fd >= 0) ::close(fd);
    reportFailure(name);
    return;
  }
  *latest = std::max<int64_t>(*latest, st.st_mtim.tv_sec);
  const size_t parentLength = path_.size();
  appendPathElement(path_, name);
  for (size_t i = 0; i < names.size(); ++i) visitEntry(fd, names[i], depth + 1, latest);
  path_.resize(parentLength);
  ::close(fd);
}

void newestModTimeVisitor::reportFailure(const char* name) {
  std::string path = path_;
  appendPathElement(path, name);
  logger::bare("Failed to get info for path " + path + "\n");
}

}  // namespace ayuda
