#pragma once

// Walks the download folders with file descriptors relative to each
// directory, so that no full path is built except for a message.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ayuda {

// The names in one directory, sorted in byte order. Reused from directory to
// directory so that its storage grows once.
class dirNames {
 public:
  // Reads every name but "." and ".." of an open directory; false when the
  // reading fails. buffer is scratch space for getdents64.
  bool read(int dirFd, std::vector<char>& buffer);
  size_t size() const { return starts_.size(); }
  const char* operator[](size_t i) const { return arena_.data() + starts_[i]; }

 private:
  std::string arena_;  // the names, each ended by a NUL
  std::vector<size_t> starts_;
};

// Visits a tree depth first: the root first, then the entries of each
// directory in name order, never following a symbolic link. A directory's
// own time counts only when its entries can be listed. A path whose status
// query fails, or a directory that cannot be listed, gives the bare message
// "Failed to get info for path <path>" and contributes nothing.
class newestModTimeVisitor {
 public:
  newestModTimeVisitor();

  // Visits the entry `name` of the directory parentFd, whose path is
  // parentPath (used in messages only), and raises *latest (Unix seconds)
  // to every later modification time found.
  void visit(int parentFd, const char* name, std::string_view parentPath, int64_t* latest);

  // Paths visited so far, over every call.
  size_t visited() const { return visited_; }

  std::vector<char>& buffer() { return buffer_; }

 private:
  void visitEntry(int parentFd, const char* name, size_t depth, int64_t* latest);
  void reportFailure(const char* name);

  std::vector<char> buffer_;
  std::deque<dirNames> levels_;  // one per depth; a deque keeps references valid
  std::string path_;             // the directory being visited
  size_t visited_ = 0;
};

}  // namespace ayuda
