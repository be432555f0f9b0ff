// The tunnel's pid file. Reference: the file's lines split by the reference
// splitter, each trimmed and read as a strict decimal; the last line decides
// (1 for a process of a fake process table, else 0), no line changes nothing.

#include <filesystem>
#include <string>

#include "common/parse_int.h"
#include "common/text.h"
#include "fuzz_input.h"
#include "processes/processes.h"
#include "reference_lines.h"

namespace {

// A process table holding processes 1 and 100, made once per run and
// removed at its end.
class FakeProc {
 public:
  FakeProc() {
    char pattern[] = "/tmp/pidfile-fuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/proc/1");
    std::filesystem::create_directories(dir_ + "/proc/100");
  }
  ~FakeProc() { std::filesystem::remove_all(dir_); }
  std::string root() const { return dir_ + "/proc"; }

 private:
  std::string dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FakeProc proc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  double expected = 7;
  for (const std::string_view line : fuzz::referenceLines(text)) {
    const ParsedInt pid = parseInt64(trimSpace(line));
    expected = pid.ok && (pid.value == 1 || pid.value == 100) ? 1 : 0;
  }
  const fuzz::MemoryFile file(text);
  metrics::Registry registry;
  processes::monitorSshTunnelMetrics gauges = processes::setupSSH(registry);
  gauges.TunnelStatus.set(7);
  processes::checkSshTunnel(gauges, {.proc = proc.root(), .tunnelPidFile = file.path()});
  FUZZ_CHECK(gauges.TunnelStatus.value() == expected);
  return 0;
}
