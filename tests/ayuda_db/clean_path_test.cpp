#include <gtest/gtest.h>

#include "ayuda/ayuda-db.h"

using namespace ayuda;

namespace {

struct CleanCase {
  const char* path;
  const char* clean;
};

TEST(CleanPath, Table) {
  const CleanCase cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/dl/", "/dl"},
      {"/dl//a///b", "/dl/a/b"},
      {"/dl/./a/.", "/dl/a"},
      {"/dl/a/../b", "/dl/b"},
      {"/dl/a/b/../../c", "/dl/c"},
      {"/dl/..", "/"},
      {"/dl/../../..", "/"},
      {"/../x", "/x"},
      {"/dl/../../etc", "/etc"},
      {"/dl/.../x", "/dl/.../x"},
      {"/dl/..a/b..", "/dl/..a/b.."},
      {"/dl/.hidden", "/dl/.hidden"},
      {"/dl//", "/dl"},
      {"/dl/a/..", "/dl"},
      {"/dl/a/../", "/dl"},
      {"a", "a"},
      {"a/", "a"},
      {"./a", "a"},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/b/../../../c", "../c"},
      {"/dl/\xff/../x", "/dl/x"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << "path: " << c.path;
  }
}

TEST(CleanPath, ReusedBufferHoldsOnlyTheNewResult) {
  std::string out = "/left/over/from/before";
  cleanPathInto("/a//b", out);
  EXPECT_EQ(out, "/a/b");
}

}  // namespace
