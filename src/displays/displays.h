#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "metrics/monitor_configuration.h"
#include "metrics/registry.h"

namespace displays {

using MonitorDisplayConfiguration = metrics::PollingMonitorConfiguration;

struct monitorDisplaysMetrics {
  metrics::GaugeFamily& ConnectedOutputs;
  metrics::Gauge ConfiguredOutputs;
  metrics::GaugeFamily& OutputResolutionHeight;
  metrics::GaugeFamily& OutputResolutionWidth;
  metrics::GaugeFamily& OutputResolutionX;
  metrics::GaugeFamily& OutputResolutionY;
};

struct DisplayPaths {
  std::string socketDir = "/tmp/.X11-unix/";  // the socket of display N is socketDir + "X" + N
  std::string configFile = "/home/signuser/.xrandr-config";
  // Where XAUTHORITY and HOME are looked up.
  std::function<const char*(const char*)> getEnv = [](const char* name) {
    return std::getenv(name);
  };
  // The longest wait on the X server for connecting and for each reply.
  std::chrono::milliseconds xTimeLimit{5000};
};

// Registers the six display families, in this order: "dmp_x_outputs",
// "dmp_configured_outputs", "dmp_output_resolution_width", "..._height",
// "..._x", "..._y".
monitorDisplaysMetrics setup(metrics::Registry& registry);

// Registers the families and starts both loops; returns at once.
void MonitorDisplays(const MonitorDisplayConfiguration& config, const DisplayPaths& paths = {});

// The two loops, each on a thread of its own with its own ticker, the first
// pass one interval after the start: the display pass, and the reading of
// the configuration file. Both return at once.
void watchDisplays(const monitorDisplaysMetrics& metrics, std::chrono::nanoseconds interval,
                   const DisplayPaths& paths);
void watchDisplayConfig(const monitorDisplaysMetrics& metrics, std::chrono::nanoseconds interval,
                        const DisplayPaths& paths);

// One display pass: asks the X server of the socket directory's display for
// its outputs and sets their series. Failures are bare messages on standard
// error; series are never removed.
void displayPass(const monitorDisplaysMetrics& metrics, const DisplayPaths& paths);

// One reading of the display configuration file into ConfiguredOutputs.
void displayConfigPass(const monitorDisplaysMetrics& metrics, const DisplayPaths& paths);

// The rotation label of a CRTC's rotation value; reflections count as
// "normal".
const char* rotationWord(uint16_t rotation);

}  // namespace displays
