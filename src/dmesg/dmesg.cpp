#include "dmesg/dmesg.h"

#include "common/errno_text.h"
#include "common/logger.h"

namespace dmesg {

std::vector<Metric> setup(metrics::Registry& registry) {
  metrics::GaugeFamily& gpuErrors = registry.gaugeFamily(
      "dmp_gpu_errors", "The number of times GPU errors have been detected since boot", {"type"});
  return {
      {metrics::Counter(gpuErrors.withLabelValues({"drm_alloc"})),
       "[drm:intel_lr_context_deferred_alloc [i915]] *ERROR* ring create req: -5"},
  };
}

void MonitorDmesg(metrics::Registry& registry, const DmesgPaths& paths) {
  const std::vector<Metric> rules = setup(registry);
  Expected<DmesgWatcher, int> opened = NewDmesgWatcher({.SeekToEnd = false}, paths);
  if (!opened) {
    logger::bare(errnoText(opened.error()) + "\n");
    return;
  }
  watch(std::move(opened).value(),
        [&rules](const DmesgMessage& message) { handleMessage(message, rules); });
}

void handleMessage(const DmesgMessage& message, const std::vector<Metric>& rules) {
  applyRules(message.Message, rules);
}

}  // namespace dmesg
