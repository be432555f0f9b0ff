#include "displays/displays.h"

#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "common/logger.h"
#include "common/poll_loop.h"
#include "common/text.h"
#include "displays/configured_outputs.h"
#include "displays/display_name.h"
#include "displays/x_client.h"
#include "displays/xauthority.h"

namespace displays {

monitorDisplaysMetrics setup(metrics::Registry& registry) {
  auto& connected = registry.gaugeFamily(
      "dmp_x_outputs", "The connected display outputs as reported by xrandr", {"name", "rotation"});
  auto configured = registry.gauge(
      "dmp_configured_outputs", "The configured number of outputs as reported in .xrandr-config");
  auto& width = registry.gaugeFamily("dmp_output_resolution_width",
                                     "The resolution width active for each DMP output", {"name"});
  auto& height = registry.gaugeFamily("dmp_output_resolution_height",
                                      "The resolution height active for each DMP output", {"name"});
  auto& x = registry.gaugeFamily("dmp_output_resolution_x",
                                 "The resolution x offset for each DMP output", {"name"});
  auto& y = registry.gaugeFamily("dmp_output_resolution_y",
                                 "The resolution y offset for each DMP output", {"name"});
  return {.ConnectedOutputs = connected,
          .ConfiguredOutputs = configured,
          .OutputResolutionHeight = height,
          .OutputResolutionWidth = width,
          .OutputResolutionX = x,
          .OutputResolutionY = y};
}

void MonitorDisplays(const MonitorDisplayConfiguration& config, const DisplayPaths& paths) {
  const monitorDisplaysMetrics metrics = setup(config.Registry);
  watchDisplays(metrics, config.PollInterval, paths);
  watchDisplayConfig(metrics, config.PollInterval, paths);
}

void watchDisplays(const monitorDisplaysMetrics& metrics, std::chrono::nanoseconds interval,
                   const DisplayPaths& paths) {
  startPollLoop(interval, FirstPass::AfterFirstTick, displayPass, metrics, paths);
}

void watchDisplayConfig(const monitorDisplaysMetrics& metrics, std::chrono::nanoseconds interval,
                        const DisplayPaths& paths) {
  startPollLoop(interval, FirstPass::AfterFirstTick, displayConfigPass, metrics, paths);
}

void displayConfigPass(const monitorDisplaysMetrics& metrics, const DisplayPaths& paths) {
  readConfiguredOutputs(paths.configFile, metrics.ConfiguredOutputs);
}

const char* rotationWord(uint16_t rotation) {
  switch (rotation) {
    case 2:
      return "left";
    case 4:
      return "invert";
    case 8:
      return "right";
    default:
      return "normal";
  }
}

namespace {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::unique_ptr<XClient> connectTo(const std::string& displayName, const DisplayPaths& paths) {
  const std::optional<DisplayAddress> address = parseDisplayName(displayName);
  if (!address) return nullptr;
  std::optional<XauthEntry> entry;
  if (const auto file = xauthorityPath(paths.getEnv)) {
    entry = findXauthEntry(*file, hostName(), address->number);
  }
  const XAuthorisation auth = authorisationFor(entry ? &*entry : nullptr);
  auto client = std::make_unique<XClient>(paths.socketDir + "X" + address->number, address->screen,
                                          auth, paths.xTimeLimit);
  if (!client->connected()) return nullptr;
  return client;
}

void set(metrics::GaugeFamily& family, const std::vector<std::string_view>& labels, double value) {
  if (const auto series = family.tryWithLabelValues(labels)) series->set(value);
}

// Output names become label values, which must be UTF-8: bytes that are not
// are replaced, so the output is still published.
void publish(const monitorDisplaysMetrics& metrics, const OutputInfo& output,
             const CrtcInfo& crtc) {
  const std::string name = toValidUtf8(output.name);
  set(metrics.OutputResolutionWidth, {name}, crtc.width);
  set(metrics.OutputResolutionHeight, {name}, crtc.height);
  set(metrics.OutputResolutionX, {name}, crtc.x);
  set(metrics.OutputResolutionY, {name}, crtc.y);
  set(metrics.ConnectedOutputs, {name, rotationWord(crtc.rotation)},
      output.connection == 0 ? 1 : 0);
}

}  // namespace

void displayPass(const monitorDisplaysMetrics& metrics, const DisplayPaths& paths) {
  const std::string displayName = chooseDisplayName(directoryEntries(paths.socketDir));
  const std::unique_ptr<XClient> client = connectTo(displayName, paths);
  if (!client) {
    // Always ":0", whatever display was tried: the message is fixed text.
    logger::bare("Failed to connect to X server at :0\n");
    return;
  }
  if (!client->initRandr()) {
    logger::bare("Failed to init randr extension\n");
    return;
  }
  const XReply<std::vector<uint32_t>> resources = client->screenResources();
  if (resources.status != ReplyStatus::Ok) {
    logger::bare("Failed to get resources\n");
    return;
  }
  for (const uint32_t output : resources.value) {
    const XReply<OutputInfo> info = client->outputInfo(output);
    if (info.status != ReplyStatus::Ok) {
      logger::bare("Failed to get output info\n");
      if (info.status == ReplyStatus::Lost) return;
      continue;
    }
    // An error reply means the output has no CRTC, which reads as zeros and
    // "normal" (the value is left at zero); a lost connection says nothing
    // about the output.
    const XReply<CrtcInfo> crtc = client->crtcInfo(info.value.crtc);
    if (crtc.status == ReplyStatus::Lost) return;
    publish(metrics, info.value, crtc.value);
  }
}

}  // namespace displays
