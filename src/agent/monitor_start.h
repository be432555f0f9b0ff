#pragma once

// How the entry point starts a monitor, so that its list of monitors reads
// as a table: one row per monitor with the profiles it runs in and its
// start function.

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "agent/profile.h"
#include "metrics/monitor_configuration.h"
#include "metrics/registry.h"

enum class RunsIn { EveryProfile, AyudaProfile };

struct MonitorEntry {
  RunsIn profiles;
  std::function<void(metrics::Registry&)> start;
};

inline bool runsInProfile(const MonitorEntry& monitor, std::string_view profile) {
  return monitor.profiles == RunsIn::EveryProfile || profile == kProfileAyuda;
}

// A streaming monitor takes the registry and then follows its input for as
// long as it can (the kernel log's until its device fails, the player log's
// for ever): it starts on a thread of its own, with its fixed paths.
template <class Paths>
std::function<void(metrics::Registry&)> streaming(void (*monitor)(metrics::Registry&,
                                                                  const Paths&)) {
  return [monitor](metrics::Registry& registry) {
    std::thread([monitor, &registry] { monitor(registry, Paths{}); }).detach();
  };
}

// A polling monitor registers its families, starts its loops on threads of
// their own and returns: it starts on the calling thread, with its fixed
// interval and paths.
template <class Paths>
std::function<void(metrics::Registry&)> polling(
    void (*monitor)(const metrics::PollingMonitorConfiguration&, const Paths&),
    std::chrono::nanoseconds interval) {
  return [monitor, interval](metrics::Registry& registry) {
    monitor({.PollInterval = interval, .Registry = registry}, Paths{});
  };
}
