#include "ayuda/log_line_matcher.h"

#include <string.h>

#include <algorithm>

namespace ayuda {

namespace {

// glibc's memmem builds a shift table on every call, which costs more than
// the whole search in a log line of a hundred bytes. Up to this length the
// plain scan (first byte, then compare) is faster; beyond it memmem keeps
// the search linear in the worst case.
constexpr size_t kPlainScanMax = 1024;

}  // namespace

bool containsText(std::string_view haystack, std::string_view text) {
  if (haystack.size() <= kPlainScanMax) return haystack.find(text) != std::string_view::npos;
  if (text.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), text.data(), text.size()) != nullptr;
}

LineMatcher::LineMatcher(const std::vector<Metric>& rules) : rules_(rules), found_(rules.size()) {
  for (const Metric& rule : rules_) {
    if (!rule.Pattern.empty()) keep_ = std::max(keep_, rule.Pattern.size() - 1);
  }
  tail_.reserve(keep_);
  seam_.reserve(2 * keep_);
  restart();
}

void LineMatcher::feed(std::string_view piece) {
  midLine_ = true;
  // A text that begins in the kept tail and ends in this piece is only
  // visible in the seam of the two.
  if (!tail_.empty()) {
    seam_.assign(tail_);
    seam_.append(piece.substr(0, keep_));
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (!found_[i]) found_[i] = containsText(seam_, rules_[i].Pattern);
    }
  }
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (!found_[i]) found_[i] = containsText(piece, rules_[i].Pattern);
  }
  if (piece.size() >= keep_) {
    tail_.assign(piece.substr(piece.size() - keep_));
  } else {
    const size_t fromTail = std::min(tail_.size(), keep_ - piece.size());
    tail_.erase(0, tail_.size() - fromTail);
    tail_.append(piece);
  }
}

void LineMatcher::endLine() {
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (found_[i]) rules_[i].Collector->inc();
  }
  restart();
}

void LineMatcher::dropLine() { restart(); }

void LineMatcher::restart() {
  // An empty text occurs in every line, the empty one included.
  for (size_t i = 0; i < rules_.size(); ++i) found_[i] = rules_[i].Pattern.empty();
  tail_.clear();
  midLine_ = false;
}

}  // namespace ayuda
