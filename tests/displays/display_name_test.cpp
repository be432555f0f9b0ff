#include "displays/display_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"

namespace {

using displays::chooseDisplayName;
using displays::parseDisplayName;

TEST(ChooseDisplayName, TheEntryThatSortsLastWins) {
  struct Case {
    std::vector<std::string> entries;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{}, ":0"},
      {{"X0"}, ":0"},
      {{"X1", "X0"}, ":1"},
      {{"X10", "X9"}, ":9"},
      {{"X9", "X10"}, ":9"},
      {{"sock"}, "sock"},
      {{"X3", "sock"}, "sock"},
      {{"aXbX"}, "a:bX"},  // only the first X
      {{"X0", "X0-lock"}, ":0-lock"},
      {{"x1", "X2"}, "x1"},  // byte order: lower case sorts after upper
  };
  for (const Case& c : cases) EXPECT_EQ(chooseDisplayName(c.entries), c.name);
}

TEST(ParseDisplayName, OnlyTheLocalForm) {
  struct Case {
    std::string name;
    bool ok;
    std::string number;
    unsigned screen;
  };
  const std::vector<Case> cases = {
      {":0", true, "0", 0},      {":12", true, "12", 0},   {":1.2", true, "1", 2},
      {":01", true, "01", 0},    {":0.0", true, "0", 0},   {"", false, "", 0},
      {":", false, "", 0},       {"0", false, "", 0},      {"sock", false, "", 0},
      {"host:0", false, "", 0},  {"unix:0", false, "", 0}, {":a", false, "", 0},
      {":-1", false, "", 0},     {":+1", false, "", 0},    {":1.", false, "", 0},
      {":1.x", false, "", 0},    {":1.2.3", false, "", 0}, {":.1", false, "", 0},
      {":0-lock", false, "", 0}, {":1 ", false, "", 0},    {":1.99999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = parseDisplayName(c.name);
    ASSERT_EQ(address.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(address->number, c.number);
    EXPECT_EQ(address->screen, c.screen);
  }
}

TEST(DirectoryEntries, NamesWithoutDotEntriesOrNoneForAMissingDirectory) {
  test_support::TempDir dir;
  dir.write("X0", "");
  dir.write("X1", "");
  std::filesystem::create_directory(dir / "sub");
  auto names = displays::directoryEntries(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"X0", "X1", "sub"}));
  EXPECT_TRUE(displays::directoryEntries(dir / "missing").empty());
  EXPECT_TRUE(displays::directoryEntries(dir / "X0").empty());
}

}  // namespace
