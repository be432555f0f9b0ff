#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reads a text file line by line from a descriptor it does not own. A line
// ends at a line feed, a carriage return right before it is dropped, and a
// last line without a line feed counts. A read failure or a line longer than
// kMaxLine bytes ends the reading: next() then returns false, and so it does
// at the end of the file.
class LineReader {
 public:
  static constexpr size_t kMaxLine = size_t{64} * 1024;

  explicit LineReader(int fd) : fd_(fd) {}

  // The view stays valid until the next call.
  bool next(std::string_view& line);

  // Whether the reading ended by a failure or an over-long line rather than
  // the end of the file.
  bool failed() const { return failed_; }

 private:
  bool fill();

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};
