#include "agent/command_line.h"

#include <string_view>

namespace {

constexpr std::string_view kOption = "metrics_filename";

}  // namespace

std::string usageText(const std::string& program) {
  return "Usage of " + program + ":\n  -" + std::string(kOption) +
         " string\n    \tThe file to output metrics (default \"" + kDefaultMetricsFilename +
         "\")\n";
}

CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& words) {
  CommandLine result;
  const auto refuse = [&](const std::string& message) {
    result.refusal = (message.empty() ? "" : message + "\n") + usageText(program);
    return result;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return refuse("bad flag syntax: " + word);
    std::string value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name != kOption) {
      if (name == "h" || name == "help") return refuse("");
      return refuse("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 == words.size()) return refuse("flag needs an argument: -" + name);
      value = words[++i];
    }
    result.metricsFilename = value;
  }
  return result;
}
