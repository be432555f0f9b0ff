#include "ayuda/net/ayuda-net.h"

#include <optional>
#include <string>
#include <string_view>

#include "ayuda/net/player_reply.h"
#include "common/logger.h"
#include "common/poll_loop.h"

namespace ayuda {

namespace {

// The reply line, or nothing after logging why there is none.
std::optional<std::string> requestReply(std::string_view command, const AyudaControlPort& port) {
  Expected<std::string, ControlPortFailure> reply = exchangeCommand(port, command);
  if (reply) return std::move(reply).value();
  const ControlPortFailure& failure = reply.error();
  switch (failure.stage) {
    case ControlPortFailure::Stage::Connect:
      LOG_LINE("Failed to connect to Ayuda Player control port " + failure.text);
      break;
    case ControlPortFailure::Stage::Read:
      LOG_LINE("Could not read response from Ayuda Player " + failure.text);
      break;
  }
  return std::nullopt;
}

// One exchange on the control port, decoded over output (an AyudaStatus or
// an AyudaPlayerStatus). A failure has been logged when it returns false.
template <class Reply>
bool fetchPayload(std::string_view command, Reply& output, const AyudaControlPort& port) {
  const std::optional<std::string> reply = requestReply(command, port);
  if (!reply) return false;
  if (const Expected<void> decoded = decodeReply(*reply, output); !decoded) {
    LOG_LINE("Could not parse JSON payload from Ayuda " + decoded.error());
    return false;
  }
  return true;
}

}  // namespace

monitorAyudaStatusMetrics setupAyudaStatus(metrics::Registry& registry) {
  metrics::Gauge queue = registry.gauge(
      "dmp_ayuda_download_queue_size",
      "The number of items present in the Ayuda download queue but not yet downloaded to disk");
  metrics::GaugeFamily& worker = registry.gaugeFamily(
      "dmp_ayuda_last_worker_run", "The last run time for Ayuda worker processes", {"worker"});
  metrics::GaugeFamily& version =
      registry.gaugeFamily("dmp_ayuda_player_version", "The Ayuda player version", {"version"});
  return {.lastWorkerRun = worker, .downloadQueueFiles = queue, .playerVersion = version};
}

bool pollStatus(const monitorAyudaStatusMetrics& metrics, const AyudaControlPort& port) {
  AyudaStatus status;
  AyudaPlayerStatus player;
  if (!fetchPayload("networkinfo;", status, port)) return false;
  if (!fetchPayload("playerinfo;", player, port)) return false;

  const auto lastRun = status.Details.LastForwardAndStoreRefreshUtcTime.time_since_epoch();
  metrics.lastWorkerRun.withLabelValues({"forward-and-store"})
      .set(static_cast<double>(lastRun.count()));
  metrics.downloadQueueFiles.set(static_cast<double>(status.Details.DownloadQueue.size()));
  // A new version replaces the old series rather than adding one.
  metrics.playerVersion.reset();
  // Decoding leaves the version valid UTF-8, so the family never refuses it.
  if (const auto series = metrics.playerVersion.tryWithLabelValues({player.Details.Version}))
    series->set(1);
  return true;
}

void watchStatus(const monitorAyudaStatusMetrics& metrics, std::chrono::nanoseconds interval,
                 const AyudaControlPort& port) {
  startPollLoop(interval, FirstPass::AtOnce, pollStatus, metrics, port);
}

void MonitorAyudaStatus(const MonitorAyudaStatusConfiguration& config,
                        const AyudaControlPort& port) {
  watchStatus(setupAyudaStatus(config.Registry), config.PollInterval, port);
}

}  // namespace ayuda
