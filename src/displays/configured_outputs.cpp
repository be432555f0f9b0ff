#include "displays/configured_outputs.h"

#include <cerrno>

#include "common/line_reader.h"
#include "common/logger.h"
#include "common/open_for_reading.h"
#include "common/text.h"

namespace displays {

std::optional<ParsedInt> displaysLineValue(std::string_view line) {
  line = trimSpace(line);
  if (!line.starts_with("DISPLAYS")) return std::nullopt;
  if (line.starts_with("DISPLAYS ")) line.remove_prefix(9);
  return parseInt64(line);
}

void readConfiguredOutputs(const std::string& path, const metrics::Gauge& configuredOutputs) {
  const Expected<UniqueFd, int> file = openForReading(path);
  if (!file) {
    if (file.error() == ENOENT)
      configuredOutputs.set(1);
    else
      logger::bare("Failed to open config file\n");
    return;
  }
  int64_t count = 1;
  LineReader reader(file->get());
  std::string_view line;
  while (reader.next(line)) {
    const std::optional<ParsedInt> value = displaysLineValue(line);
    if (!value) continue;
    count = value->value;
    if (!value->ok) logger::bare("Could not parse DISPLAYS\n");
  }
  configuredOutputs.set(static_cast<double>(count));
}

}  // namespace displays
