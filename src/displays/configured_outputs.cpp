#include "displays/configured_outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/line_reader.h"
#include "common/logger.h"
#include "common/text.h"

namespace displays {

std::optional<ParsedInt> displaysLineValue(std::string_view line) {
  line = trimSpace(line);
  if (!line.starts_with("DISPLAYS")) return std::nullopt;
  if (line.starts_with("DISPLAYS ")) line.remove_prefix(9);
  return parseInt64(line);
}

void readConfiguredOutputs(const std::string& path, const metrics::Gauge& configuredOutputs) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT)
      configuredOutputs.set(1);
    else
      logger::bare("Failed to open config file\n");
    return;
  }
  int64_t count = 1;
  LineReader reader(fd);
  std::string_view line;
  while (reader.next(line)) {
    const std::optional<ParsedInt> value = displaysLineValue(line);
    if (!value) continue;
    count = value->value;
    if (!value->ok) logger::bare("Could not parse DISPLAYS\n");
  }
  ::close(fd);
  configuredOutputs.set(static_cast<double>(count));
}

}  // namespace displays
