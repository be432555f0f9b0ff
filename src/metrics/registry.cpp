#include "metrics/registry.h"

#include <algorithm>
#include <numeric>

#include "common/logger.h"
#include "common/text.h"

namespace metrics {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(isLetter(c) || c == '_' || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool isValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;  // "__" is reserved
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(isLetter(c) || c == '_' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

Family::Family(std::string name, std::string help, MetricType type,
               std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), type_(type) {
  declaredIndex_.resize(labelNames.size());
  std::iota(declaredIndex_.begin(), declaredIndex_.end(), 0);
  std::sort(declaredIndex_.begin(), declaredIndex_.end(),
            [&](size_t a, size_t b) { return labelNames[a] < labelNames[b]; });
  for (size_t i : declaredIndex_) sortedNames_.push_back(labelNames[i]);
}

Series* Family::seriesFor(const std::vector<std::string_view>& values) {
  if (values.size() != sortedNames_.size()) return nullptr;
  std::vector<std::string> key;
  key.reserve(values.size());
  for (size_t i : declaredIndex_) {
    if (!isValidUtf8(values[i])) return nullptr;
    key.emplace_back(values[i]);
  }
  std::lock_guard lock(mu_);
  auto& slot = series_[std::move(key)];
  if (!slot) slot = std::make_unique<Series>();
  return slot.get();
}

Series& Family::fixedSeries(std::initializer_list<std::string_view> values) {
  Series* s = seriesFor(std::vector<std::string_view>(values));
  if (s == nullptr) LOG_FATAL("label values refused by metric family " + name_);
  return *s;
}

void Family::dropAllSeries() {
  std::lock_guard lock(mu_);
  series_.clear();
}

void Family::collect(std::vector<FamilySnapshot>& out) const {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  FamilySnapshot& f = out.emplace_back();
  f.name = name_;
  f.help = help_;
  f.type = type_;
  f.series.reserve(series_.size());
  for (const auto& [values, s] : series_) {
    SeriesSnapshot& snap = f.series.emplace_back();
    snap.labels.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) snap.labels.push_back({sortedNames_[i], values[i]});
    snap.value = s->value();
  }
}

template <class F>
F& Registry::add(std::string_view name, std::string_view help, MetricType type,
                 std::vector<std::string> labelNames) {
  const std::string who = "cannot register metric \"" + std::string(name) + "\": ";
  if (!isValidMetricName(name)) LOG_FATAL(who + "invalid metric name");
  for (size_t i = 0; i < labelNames.size(); ++i) {
    if (!isValidLabelName(labelNames[i]))
      LOG_FATAL(who + "invalid label name \"" + labelNames[i] + "\"");
    for (size_t j = 0; j < i; ++j)
      if (labelNames[i] == labelNames[j])
        LOG_FATAL(who + "duplicate label name \"" + labelNames[i] + "\"");
  }
  auto family =
      std::make_unique<F>(std::string(name), std::string(help), type, std::move(labelNames));
  F& ref = *family;
  std::lock_guard lock(mu_);
  if (!families_.emplace(std::string(name), std::move(family)).second)
    LOG_FATAL(who + "duplicate metrics collector registration attempted");
  return ref;
}

Gauge Registry::gauge(std::string_view name, std::string_view help) {
  return add<GaugeFamily>(name, help, MetricType::Gauge, {}).withLabelValues({});
}

GaugeFamily& Registry::gaugeFamily(std::string_view name, std::string_view help,
                                   std::vector<std::string> labelNames) {
  return add<GaugeFamily>(name, help, MetricType::Gauge, std::move(labelNames));
}

CounterFamily& Registry::counterFamily(std::string_view name, std::string_view help,
                                       std::vector<std::string> labelNames) {
  return add<CounterFamily>(name, help, MetricType::Counter, std::move(labelNames));
}

std::vector<FamilySnapshot> Registry::snapshot() const {
  std::vector<FamilySnapshot> out;
  std::lock_guard lock(mu_);
  out.reserve(families_.size());
  for (const auto& [name, family] : families_) family->collect(out);
  return out;
}

}  // namespace metrics
