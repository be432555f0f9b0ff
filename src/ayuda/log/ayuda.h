#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ayuda/log/log_follower.h"
#include "ayuda/log/log_line_matcher.h"
#include "metrics/pattern_rule.h"
#include "metrics/registry.h"

namespace ayuda {

// Registers "dmp_ayuda_errors" with both of its series at 0 and returns the
// rules that raise them, in counting order.
std::vector<Metric> setup(metrics::Registry& registry);

// Counts one whole line: every rule whose text occurs in it raises its
// series once, in list order.
void handleMessage(const AyudaLogMessage& message, const std::vector<Metric>& metrics);

// The consumer that counts the followed log's lines. Lines longer than the
// follower's read block arrive in pieces and are matched across the seams.
class AyudaErrorCounter : public AyudaLogConsumer {
 public:
  // metrics must outlive the counter.
  explicit AyudaErrorCounter(const std::vector<Metric>& metrics);

  void take(const AyudaLogMessage& message) override;
  void lineAbandoned() override;

  // Complete lines counted so far; readable from any thread, and once it
  // shows a line, that line's increments are visible too.
  uint64_t linesCounted() const { return lines_.load(std::memory_order_acquire); }

 private:
  const std::vector<Metric>& metrics_;
  LineMatcher longLine_;
  std::atomic<uint64_t> lines_{0};
};

// Counts the player's log errors for ever on the calling thread. A benchmark
// or test that needs to stop builds the same from setup, AyudaErrorCounter
// and AyudaWatcher.
void MonitorAyuda(metrics::Registry& registry, const AyudaLogPaths& paths = {});

}  // namespace ayuda
