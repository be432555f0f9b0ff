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
#include "common/unique_fd.h"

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
  if (!visitEntry(parentFd, name, 0, latest)) return;
  for (size_t depth = 1; depth > 0;) {
    level& current = levels_[depth - 1];
    if (current.next == current.names.size()) {
      leaveLevel(depth--);
      continue;
    }
    const char* entry = current.names[current.next++];
    if (!current.fd) {  // it could not be reopened
      ++visited_;
      reportFailure(entry);
    } else if (visitEntry(current.fd.get(), entry, depth, latest)) {
      ++depth;
    }
  }
}

bool newestModTimeVisitor::visitEntry(int parentFd, const char* name, size_t depth,
                                      int64_t* latest) {
  ++visited_;
  if (levels_.size() <= depth) levels_.emplace_back();
  level& entered = levels_[depth];
  entered.fd.reset();
  struct stat st;
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    reportFailure(name);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *latest = std::max<int64_t>(*latest, st.st_mtim.tv_sec);
    return false;
  }
  UniqueFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || !entered.names.read(fd.get(), buffer_)) {
    reportFailure(name);
    return false;
  }
  *latest = std::max<int64_t>(*latest, st.st_mtim.tv_sec);
  if (entered.names.size() == 0) return false;
  entered.next = 0;
  entered.parentLength = path_.size();
  entered.device = st.st_dev;
  entered.inode = st.st_ino;
  entered.fd = std::move(fd);
  appendPathElement(path_, name);
  // The grandparent is not needed until this directory is left.
  if (depth >= 2) levels_[depth - 2].fd.reset();
  return true;
}

void newestModTimeVisitor::leaveLevel(size_t depth) {
  level& left = levels_[depth - 1];
  path_.resize(left.parentLength);
  if (depth >= 2 && !levels_[depth - 2].fd && left.fd) {
    level& parent = levels_[depth - 2];
    UniqueFd fd(::openat(left.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == parent.device &&
        st.st_ino == parent.inode) {
      parent.fd = std::move(fd);
    }
  }
  left.fd.reset();
}

void newestModTimeVisitor::reportFailure(const char* name) {
  std::string path = path_;
  appendPathElement(path, name);
  logger::bare("Failed to get info for path " + path + "\n");
}

}  // namespace ayuda
