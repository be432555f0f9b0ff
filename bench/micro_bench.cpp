// Micro-benchmarks of the inner functions that run per series, per log line
// or per process; the whole passes are timed by dmp-bench.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "ayuda/db/ayuda-db.h"
#include "ayuda/log/ayuda.h"
#include "ayuda/net/player_reply.h"
#include "common/path.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "processes/process_table.h"

using namespace ayuda;

namespace {

void BM_FormatValue(benchmark::State& state) {
  const double values[] = {0, 1, 42, 1.7e9, 1734380401.25, 0.1, 1e-7, 3.5e21, -2.5};
  for (auto _ : state) {
    for (double v : values) benchmark::DoNotOptimize(metrics::formatValue(v));
  }
  state.SetItemsProcessed(state.iterations() * std::size(values));
}
BENCHMARK(BM_FormatValue);

void fillRegistry(metrics::Registry& registry, int64_t series) {
  metrics::GaugeFamily* families[] = {
      &registry.gaugeFamily("dmp_a", "Family a", {"directory"}),
      &registry.gaugeFamily("dmp_b", "Family b", {"name", "rotation"}),
  };
  for (int64_t i = 0; i < series; ++i) {
    const std::string value = "folder-" + std::to_string(i);
    if (i % 2 == 0) {
      families[0]->withLabelValues({value}).set(1.7e9 + i);
    } else {
      families[1]->withLabelValues({value, "normal"}).set(static_cast<double>(i));
    }
  }
}

void BM_Snapshot(benchmark::State& state) {
  metrics::Registry registry;
  fillRegistry(registry, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(registry.snapshot());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(1000)->Arg(100000);

void BM_AppendExposition(benchmark::State& state) {
  metrics::Registry registry;
  fillRegistry(registry, state.range(0));
  const std::vector<metrics::FamilySnapshot> snapshot = registry.snapshot();
  std::string text;
  for (auto _ : state) {
    text.clear();
    metrics::appendExposition(text, snapshot);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AppendExposition)->Arg(10)->Arg(1000)->Arg(100000);

// Player-like lines of about 120 bytes, one in a hundred holding a counted text.
std::vector<std::string> logLines(size_t count) {
  std::mt19937 random(7);
  const char* loggers[] = {"OpenSplash.Core.Scheduler", "OpenSplash.Media.VideoSurface",
                           "OpenSplash.Net.Downloader", "OpenSplash.Core.PlaylistManager"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line = "2026-12-16 21:40:" + std::to_string(10 + i % 50) + ",123 [" +
                       std::to_string(random() % 40) + "] INFO  ";
    if (i % 100 == 0) {
      line += "OpenSplash.GUI.Controls.LinuxWebBrowser - browser process exited, restarting";
    } else {
      line += loggers[random() % 4];
      line += " - playing design " + std::to_string(random() % 100000) +
              " on frame 2, duration 15000 ms, loop position " + std::to_string(i % 997);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_CountLines(benchmark::State& state) {
  metrics::Registry registry;
  const std::vector<Metric> rules = ayuda::setup(registry);
  ayuda::AyudaErrorCounter counter(rules);
  const std::vector<std::string> lines = logLines(10000);
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size()) + 1;
  for (auto _ : state) {
    for (const std::string& line : lines) counter.take({line, true});
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CountLines);

// A line far longer than the follower's read block, arriving in pieces.
void BM_CountLongLine(benchmark::State& state) {
  metrics::Registry registry;
  const std::vector<Metric> rules = ayuda::setup(registry);
  ayuda::AyudaErrorCounter counter(rules);
  const std::string piece(state.range(0), 'x');
  constexpr int kPieces = 16;
  for (auto _ : state) {
    for (int i = 0; i < kPieces; ++i) counter.take({piece, i == kPieces - 1});
  }
  state.SetBytesProcessed(state.iterations() * kPieces * state.range(0));
}
BENCHMARK(BM_CountLongLine)->Arg(256 * 1024);

void BM_StatCommandName(benchmark::State& state) {
  const std::string stat =
      "1234 (cefclient) S 1 1234 1234 0 -1 4194560 1525 0 0 0 3 1 0 0 20 0 1 0 2519 8790016 "
      "232 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  for (auto _ : state) benchmark::DoNotOptimize(processes::statCommandName(stat));
}
BENCHMARK(BM_StatCommandName);

void BM_CleanPath(benchmark::State& state) {
  const std::string path = "/opt/ayuda/splashplayer/lib/local/./designs//a/../design-000123.zip";
  std::string out;
  for (auto _ : state) {
    cleanPathInto(path, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CleanPath);

// A player's reply to "networkinfo;" with members no field takes, as a
// player sends them, and its reply to "playerinfo;".
void BM_DecodeReply(benchmark::State& state) {
  const std::string networkInfo =
      R"({"Status":0,"Details":{"LastForwardAndStoreRefreshUtcTime":"2025-12-06T08:00:00",)"
      R"("LastDownloadUtcTime":"2025-12-06T07:55:12","PlayerName":"ZAD-Store-0142 Entrance",)"
      R"("IsOnline":true,"PendingReports":3,"FreeDiskBytes":48318382080,"Ratio":0.75,)"
      R"("DownloadQueue":[{"FileName":"summer-sale-1920x1080.mp4","Type":"Design","Size":73400320},)"
      R"({"FileName":"logo-strip.png","Type":"Image","Size":20480},)"
      R"({"FileName":"menu-board-v3.html","Type":"Html","Size":4096}]}})"
      "\n";
  const std::string playerInfo =
      R"({"Status":0,"Details":{"Version":"5.2.1.1043","Build":"release"}})"
      "\n";
  for (auto _ : state) {
    AyudaStatus status;
    AyudaPlayerStatus player;
    if (!decodeReply(networkInfo, status) || !decodeReply(playerInfo, player))
      state.SkipWithError("a reply did not decode");
    benchmark::DoNotOptimize(status.Details.DownloadQueue.data());
    benchmark::DoNotOptimize(player.Details.Version.data());
  }
  state.SetBytesProcessed(state.iterations() * (networkInfo.size() + playerInfo.size()));
}
BENCHMARK(BM_DecodeReply);

}  // namespace

BENCHMARK_MAIN();
