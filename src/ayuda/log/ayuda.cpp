#include "ayuda/log/ayuda.h"

namespace ayuda {

std::vector<Metric> setup(metrics::Registry& registry) {
  metrics::CounterFamily& errors = registry.counterFamily(
      "dmp_ayuda_errors", "The number of times we've seen ayuda errors for this DMP", {"type"});
  return {
      {errors.withLabelValues({"linux-web-browser"}), "OpenSplash.GUI.Controls.LinuxWebBrowser"},
      {errors.withLabelValues({"ayuda-startup"}),
       "OpenSplash.ServiceStack.Client - Running OpenSplash"},
  };
}

void handleMessage(const AyudaLogMessage& message, const std::vector<Metric>& metrics) {
  applyRules(message.Message, metrics);
}

AyudaErrorCounter::AyudaErrorCounter(const std::vector<Metric>& metrics)
    : metrics_(metrics), longLine_(metrics) {}

void AyudaErrorCounter::take(const AyudaLogMessage& message) {
  if (message.lineEnds && !longLine_.midLine()) {
    handleMessage(message, metrics_);
  } else {
    longLine_.feed(message.Message);
    if (message.lineEnds) longLine_.endLine();
  }
  // The only writer: a plain store publishes the count and the increments.
  if (message.lineEnds)
    lines_.store(lines_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void AyudaErrorCounter::lineAbandoned() { longLine_.dropLine(); }

void MonitorAyuda(metrics::Registry& registry, const AyudaLogPaths& paths) {
  const std::vector<Metric> metrics = setup(registry);
  AyudaErrorCounter counter(metrics);
  AyudaWatcher watcher = NewAyudaWatcher(paths);
  watcher.run(counter);
}

}  // namespace ayuda
