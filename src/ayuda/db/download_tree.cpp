#include "ayuda/db/download_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/directory_reader.h"
#include "common/path.h"
#include "common/unique_fd.h"

namespace ayuda {

bool DirNames::read(int dirFd) {
  arena_.clear();
  starts_.clear();
  DirectoryReader entries(dirFd);
  while (const char* name = entries.next()) {
    starts_.push_back(arena_.size());
    arena_.append(name, std::strlen(name) + 1);
  }
  if (entries.error() != 0) return false;
  const char* base = arena_.data();
  std::sort(starts_.begin(), starts_.end(),
            [base](size_t a, size_t b) { return std::strcmp(base + a, base + b) < 0; });
  return true;
}

void NewestModTimeVisitor::visit(int parentFd, const char* name, std::string_view parentPath,
                                 int64_t* latest) {
  path_.assign(parentPath);
  if (!visitEntry(parentFd, name, 0, latest)) return;
  for (size_t depth = 1; depth > 0;) {
    Level& current = levels_[depth - 1];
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

bool NewestModTimeVisitor::visitEntry(int parentFd, const char* name, size_t depth,
                                      int64_t* latest) {
  ++visited_;
  if (levels_.size() <= depth) levels_.emplace_back();
  Level& entered = levels_[depth];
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
  if (!fd || !entered.names.read(fd.get())) {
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

void NewestModTimeVisitor::leaveLevel(size_t depth) {
  Level& left = levels_[depth - 1];
  path_.resize(left.parentLength);
  if (depth >= 2 && !levels_[depth - 2].fd && left.fd) {
    Level& parent = levels_[depth - 2];
    UniqueFd fd(::openat(left.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == parent.device &&
        st.st_ino == parent.inode) {
      parent.fd = std::move(fd);
    }
  }
  left.fd.reset();
}

void NewestModTimeVisitor::reportFailure(const char* name) {
  std::string path = path_;
  appendPathElement(path, name);
  onFailure_(path);
}

}  // namespace ayuda
