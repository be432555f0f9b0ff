#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/pattern_rule.h"

namespace ayuda {

// Finds the rules' texts in a line that arrives in pieces of any size. Only
// the last bytes of the line that could begin a text split between two
// pieces are kept, with one "found" mark per rule, so memory does not grow
// with the line.
class LineMatcher {
 public:
  // rules must outlive the matcher.
  explicit LineMatcher(const std::vector<Metric>& rules);

  void feed(std::string_view piece);
  // The line is complete: raises the series of every rule found in it, in
  // list order, once each, and starts a new line.
  void endLine();
  // The line will never be completed: forgets it without counting.
  void dropLine();
  // Whether a piece of an unfinished line has been fed.
  bool midLine() const { return midLine_; }

 private:
  void restart();

  const std::vector<Metric>& rules_;
  std::vector<bool> found_;
  size_t keep_ = 0;   // the longest text's length less one
  std::string tail_;  // the line's last keep_ bytes (fewer at its start)
  std::string seam_;  // tail_ and the next piece's first keep_ bytes
  bool midLine_ = false;
};

}  // namespace ayuda
