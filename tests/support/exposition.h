#pragma once

// Reading a registry back in tests: the text the metrics file would hold,
// and the values of its series. Only for tests that link the metrics library.

#include <map>
#include <optional>
#include <string>

#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace test_support {

inline std::string exposition(const metrics::Registry& registry) {
  std::string text;
  metrics::appendExposition(text, registry.snapshot());
  return text;
}

// The series of one family as their label values joined by "," ("" for the
// series of a family without labels) -> value; empty for a family that is
// not there.
inline std::map<std::string, double> seriesValues(const metrics::Registry& registry,
                                                  const std::string& family) {
  std::map<std::string, double> out;
  for (const metrics::FamilySnapshot& f : registry.snapshot()) {
    if (f.name != family) continue;
    for (const metrics::SeriesSnapshot& s : f.series) {
      std::string key;
      for (size_t i = 0; i < s.labels.size(); ++i) key += (i ? "," : "") + s.labels[i].value;
      out[key] = s.value;
    }
  }
  return out;
}

// The value of one series, none when the family or the series is not there.
inline std::optional<double> seriesValue(const metrics::Registry& registry,
                                         const std::string& family,
                                         const std::string& labelValues = "") {
  const std::map<std::string, double> values = seriesValues(registry, family);
  const auto it = values.find(labelValues);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Every series of the registry as "name{label=value,...}" -> value.
inline std::map<std::string, double> allSeries(const metrics::Registry& registry) {
  std::map<std::string, double> out;
  for (const metrics::FamilySnapshot& f : registry.snapshot()) {
    for (const metrics::SeriesSnapshot& s : f.series) {
      std::string key = f.name + "{";
      for (size_t i = 0; i < s.labels.size(); ++i)
        key += (i ? "," : "") + s.labels[i].name + "=" + s.labels[i].value;
      out[key + "}"] = s.value;
    }
  }
  return out;
}

}  // namespace test_support
