#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

enum class MetricType { Gauge, Counter };

// One series: a value that is set by one atomic store and incremented by one
// atomic read-modify-write, so concurrent updates are never lost.
class Series {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void inc() { value_.fetch_add(1.0, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

struct LabelPair {
  std::string name;
  std::string value;
};

struct SeriesSnapshot {
  std::vector<LabelPair> labels;  // ascending by label name
  double value;
};

struct FamilySnapshot {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<SeriesSnapshot> series;  // ascending by label values
};

// A family's series, keyed by label values. Series are created on first use
// with value 0 and keep their address until the family is reset. The kinds
// below decide what their series may do.
class Family {
 public:
  Family(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return name_; }

  // Appends this family to a snapshot unless it has no series.
  void collect(std::vector<FamilySnapshot>& out) const;

 protected:
  // The series for these label values, given in the family's declared
  // label-name order. Refused (nullptr) when their number differs from the
  // label names' or one of them is not valid UTF-8.
  Series* seriesFor(const std::vector<std::string_view>& values);
  // For label values fixed in the code: a refusal is a programming error
  // and ends the process.
  Series& fixedSeries(std::initializer_list<std::string_view> values);
  void dropAllSeries();

 private:
  const std::string name_;
  const std::string help_;
  const MetricType type_;
  // Label names in ascending byte order, and for each the position of that
  // name in the declared order.
  std::vector<std::string> sortedNames_;
  std::vector<size_t> declaredIndex_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

// A handle to a gauge's one series: set to a value. A gauge series that is
// only counted up takes a Counter handle.
class Gauge {
 public:
  explicit Gauge(Series& s) : series_(&s) {}
  void set(double v) const { series_->set(v); }
  double value() const { return series_->value(); }

 private:
  friend class Counter;
  Series* series_;
};

// A handle to a counter's series: only ever raised by one. It also serves
// where a gauge series is only counted up (the pattern rules).
class Counter {
 public:
  explicit Counter(Series& s) : series_(&s) {}
  explicit Counter(const Gauge& g) : series_(g.series_) {}
  void inc() const { series_->inc(); }
  double value() const { return series_->value(); }

 private:
  Series* series_;
};

class GaugeFamily : public Family {
 public:
  using Family::Family;
  std::optional<Gauge> tryWithLabelValues(const std::vector<std::string_view>& values) {
    Series* s = seriesFor(values);
    return s ? std::optional<Gauge>(Gauge(*s)) : std::nullopt;
  }
  Gauge withLabelValues(std::initializer_list<std::string_view> values) {
    return Gauge(fixedSeries(values));
  }
  // Drops every series at once; handles to them become invalid.
  void reset() { dropAllSeries(); }
};

class CounterFamily : public Family {
 public:
  using Family::Family;
  Counter withLabelValues(std::initializer_list<std::string_view> values) {
    return Counter(fixedSeries(values));
  }
};

// The agent's one registry, shared by every thread. A registration that is
// refused (bad metric or label name, name already taken) ends the process
// with a message: all names are fixed in the code, so it is a build fault.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Gauge gauge(std::string_view name, std::string_view help);
  GaugeFamily& gaugeFamily(std::string_view name, std::string_view help,
                           std::vector<std::string> labelNames);
  CounterFamily& counterFamily(std::string_view name, std::string_view help,
                               std::vector<std::string> labelNames);

  // Families with at least one series, ascending by name.
  std::vector<FamilySnapshot> snapshot() const;

 private:
  template <class F>
  F& add(std::string_view name, std::string_view help, MetricType type,
         std::vector<std::string> labelNames);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
};

bool isValidMetricName(std::string_view name);
bool isValidLabelName(std::string_view name);

}  // namespace metrics
