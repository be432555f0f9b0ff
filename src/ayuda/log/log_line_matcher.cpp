#include "ayuda/log/log_line_matcher.h"

#include <algorithm>

namespace ayuda {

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
      if (!found_[i]) found_[i] = rules_[i].Pattern.foundIn(seam_);
    }
  }
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (!found_[i]) found_[i] = rules_[i].Pattern.foundIn(piece);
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
    if (found_[i]) rules_[i].Collector.inc();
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
