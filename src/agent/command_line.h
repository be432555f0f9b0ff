#pragma once

#include <string>
#include <vector>

inline constexpr const char* kDefaultMetricsFilename =
    "/opt/node_exporter/textfile_collector/zad.prom";

struct CommandLine {
  std::string metricsFilename = kDefaultMetricsFilename;
  // Empty when the words were accepted; otherwise the complete text for
  // standard error (the error line, if any, and the usage text), after which
  // the agent exits with status 2.
  std::string refusal;
};

// Reads the words that follow the program's name. program is the name as
// invoked, for the usage text.
CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& words);

std::string usageText(const std::string& program);
