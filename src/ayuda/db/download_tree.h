#pragma once

// Walks the download folders with file descriptors relative to each
// directory, so that no full path is built except for a message. The walk
// keeps its own stack and at most two directories open, whatever the depth.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace ayuda {

// The names in one directory, sorted in byte order. Reused from directory to
// directory so that its storage grows once.
class DirNames {
 public:
  // Reads every name but "." and ".." of an open directory; false when the
  // reading fails.
  bool read(int dirFd);
  size_t size() const { return starts_.size(); }
  const char* operator[](size_t i) const { return arena_.data() + starts_[i]; }

 private:
  std::string arena_;  // the names, each ended by a NUL
  std::vector<size_t> starts_;
};

// Visits a tree depth first: the root first, then the entries of each
// directory in name order, never following a symbolic link. A directory's
// own time counts only when its entries can be listed. A path whose status
// query fails, or a directory that cannot be listed, contributes nothing and
// is handed to the caller's onFailure, with the walk going on.
class NewestModTimeVisitor {
 public:
  using FailureHandler = std::function<void(const std::string& path)>;

  explicit NewestModTimeVisitor(FailureHandler onFailure) : onFailure_(std::move(onFailure)) {}

  // Visits the entry `name` of the directory parentFd, whose path is
  // parentPath (used in messages only), and raises *latest (Unix seconds)
  // to every later modification time found.
  void visit(int parentFd, const char* name, std::string_view parentPath, int64_t* latest);

  // Paths visited so far, over every call.
  size_t visited() const { return visited_; }

 private:
  // A directory whose entries are being visited. Only the innermost two
  // stay open; an outer one is opened again through ".." of the one below
  // it, and must then still be the directory it was.
  struct Level {
    DirNames names;
    size_t next = 0;          // the entry to visit next
    size_t parentLength = 0;  // path_'s length without this directory
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd fd;
  };

  // Visits the entry name of parentFd as the entry of levels_[depth - 1];
  // true when it is a directory with entries, which becomes levels_[depth].
  bool visitEntry(int parentFd, const char* name, size_t depth, int64_t* latest);
  // Leaves the innermost directory, reopening its parent when needed.
  void leaveLevel(size_t depth);
  void reportFailure(const char* name);

  FailureHandler onFailure_;
  std::deque<Level> levels_;  // one per depth, reused from walk to walk
  std::string path_;          // the innermost directory
  size_t visited_ = 0;
};

}  // namespace ayuda
