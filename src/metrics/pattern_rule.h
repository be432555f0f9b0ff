#pragma once

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

// A text compiled once for literal search: every byte stands for itself.
// Compiling builds the skip table of the search for short messages (a log
// line, a kernel record), which then costs a few jumps; long blocks go to
// memmem, whose own set-up is nothing beside them and whose search is
// linear in the worst case.
class LiteralPattern {
 public:
  LiteralPattern(std::string text) : compiled_(std::make_shared<const Compiled>(std::move(text))) {}
  LiteralPattern(const char* text) : LiteralPattern(std::string(text)) {}

  const std::string& text() const { return compiled_->text; }
  bool empty() const { return text().empty(); }
  size_t size() const { return text().size(); }

  bool foundIn(std::string_view haystack) const {
    if (empty()) return true;
    if (haystack.size() > kShortMessage)
      return ::memmem(haystack.data(), haystack.size(), text().data(), text().size()) != nullptr;
    return std::search(haystack.begin(), haystack.end(), compiled_->searcher) != haystack.end();
  }

 private:
  static constexpr size_t kShortMessage = 4096;

  struct Compiled {
    explicit Compiled(std::string t) : text(std::move(t)), searcher(text.begin(), text.end()) {}
    const std::string text;
    // Holds iterators into text, which is why a Compiled never moves.
    const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher;
  };
  std::shared_ptr<const Compiled> compiled_;
};

// A rule of the streaming monitors: every message that contains Pattern,
// literally and case-sensitively, raises Collector by one.
struct Metric {
  metrics::Counter Collector;
  LiteralPattern Pattern;
};

// Raises the series of each rule whose text occurs in message, in list order,
// once per rule however often the text occurs.
inline void applyRules(std::string_view message, const std::vector<Metric>& rules) {
  for (const Metric& rule : rules) {
    if (rule.Pattern.foundIn(message)) rule.Collector.inc();
  }
}
