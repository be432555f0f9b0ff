#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

// A rule of the streaming monitors: every message that contains Pattern,
// literally and case-sensitively, raises Collector by one.
struct Metric {
  metrics::Series* Collector;
  std::string Pattern;
};

// Raises the series of each rule whose text occurs in message, in list order,
// once per rule however often the text occurs.
inline void applyRules(std::string_view message, const std::vector<Metric>& rules) {
  for (const Metric& rule : rules) {
    if (message.find(rule.Pattern) != std::string_view::npos) rule.Collector->inc();
  }
}
