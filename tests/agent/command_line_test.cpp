#include "agent/command_line.h"

#include <gtest/gtest.h>

#include "agent/profile.h"

namespace {

const std::string kUsage =
    "Usage of ./dmp-agent:\n"
    "  -metrics_filename string\n"
    "    \tThe file to output metrics (default "
    "\"/opt/node_exporter/textfile_collector/zad.prom\")\n";

TEST(CommandLine, Accepted) {
  const struct {
    std::vector<std::string> words;
    std::string filename;
  } cases[] = {
      {{}, kDefaultMetricsFilename},
      {{"-metrics_filename", "/a"}, "/a"},
      {{"--metrics_filename", "/a"}, "/a"},
      {{"-metrics_filename=/a"}, "/a"},
      {{"--metrics_filename=/a"}, "/a"},
      {{"--metrics_filename=a=b"}, "a=b"},
      {{"--metrics_filename="}, ""},
      {{"-metrics_filename", "-x"}, "-x"},
      {{"-metrics_filename=/a", "-metrics_filename=/b"}, "/b"},
      {{"-metrics_filename=/a", "word", "-bogus"}, "/a"},
      {{"word", "-metrics_filename=/a"}, kDefaultMetricsFilename},
      {{"-", "-metrics_filename=/a"}, kDefaultMetricsFilename},
      {{"--", "-metrics_filename=/a"}, kDefaultMetricsFilename},
      {{"-metrics_filename=/a", "--", "-bogus"}, "/a"},
      {{""}, kDefaultMetricsFilename},
  };
  for (const auto& c : cases) {
    const CommandLine r = parseCommandLine("./dmp-agent", c.words);
    EXPECT_EQ(r.refusal, "") << testing::PrintToString(c.words);
    EXPECT_EQ(r.metricsFilename, c.filename) << testing::PrintToString(c.words);
  }
}

TEST(CommandLine, Refused) {
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"-h"}, ""},
      {{"--h"}, ""},
      {{"-help"}, ""},
      {{"--help=1"}, ""},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--x=1"}, "flag provided but not defined: -x\n"},
      {{"-Metrics_filename=/a"}, "flag provided but not defined: -Metrics_filename\n"},
      {{"-metrics_filename"}, "flag needs an argument: -metrics_filename\n"},
      {{"--metrics_filename"}, "flag needs an argument: -metrics_filename\n"},
      {{"---metrics_filename"}, "bad flag syntax: ---metrics_filename\n"},
      {{"-=a"}, "bad flag syntax: -=a\n"},
      {{"--=a"}, "bad flag syntax: --=a\n"},
      {{"-metrics_filename=/a", "-h"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseCommandLine("./dmp-agent", c.words).refusal, c.message + kUsage)
        << testing::PrintToString(c.words);
}

TEST(Profile, ChosenByExactPrefix) {
  const struct {
    const char* hostname;
    const char* profile;
  } cases[] = {
      {"vesk-", "vesk-broadsign"},  {"vesk-player-12", "vesk-broadsign"},
      {"vesk", "zad-ayuda"},        {"VESK-player", "zad-ayuda"},
      {"Vesk-player", "zad-ayuda"}, {"xvesk-1", "zad-ayuda"},
      {"zad-player", "zad-ayuda"},  {"", "zad-ayuda"},
  };
  for (const auto& c : cases) EXPECT_EQ(profileFor(c.hostname), c.profile) << c.hostname;
}

}  // namespace
