// The command line: the words are the input's NUL-separated fields.
// Reference: a refusal is the message and the usage text, or the usage text
// alone for -h and -help; an accepted line names the default or a value
// that stands in the words, and that value given alone is read back as is.

#include <string>
#include <vector>

#include "agent/command_line.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::string> words;
  while (!input.empty()) words.emplace_back(input.field());
  const CommandLine line = parseCommandLine("dmp-agent", words);
  const std::string usage = usageText("dmp-agent");
  if (!line.refusal.empty()) {
    FUZZ_CHECK(line.refusal.ends_with(usage));
    const std::string message = line.refusal.substr(0, line.refusal.size() - usage.size());
    FUZZ_CHECK(message.empty() ||
               (message.ends_with("\n") && message.find('\n') + 1 == message.size()) ||
               message.starts_with("bad flag syntax: ") ||
               message.starts_with("flag provided but not defined: -"));
    return 0;
  }
  if (line.metricsFilename != kDefaultMetricsFilename) {
    bool named = false;
    for (const std::string& word : words) {
      named = named || word == line.metricsFilename || word.ends_with("=" + line.metricsFilename);
    }
    FUZZ_CHECK(named);
  }
  for (const char* form : {"-metrics_filename", "--metrics_filename"}) {
    const CommandLine again = parseCommandLine("dmp-agent", {form, line.metricsFilename});
    FUZZ_CHECK(again.refusal.empty() && again.metricsFilename == line.metricsFilename);
    const CommandLine joined =
        parseCommandLine("dmp-agent", {std::string(form) + "=" + line.metricsFilename});
    FUZZ_CHECK(joined.refusal.empty() && joined.metricsFilename == line.metricsFilename);
  }
  return 0;
}
