/*
 * Checks lexical path handling: cleanPath and cleanPathInto, joinPath, directoryOf and baseOf, and
 * appendPathElement.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  const char* path;
  const char* clean;
};

TEST(CleanPath, Table) {
  // Empty gives ".", and ".." never climbs above "/" but is kept at the front of a relative path.
  // "...", "..a" and non-UTF-8 bytes are ordinary names.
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

// The output string is overwritten, not appended to.
TEST(CleanPath, ReusedBufferHoldsOnlyTheNewResult) {
  std::string out = "/left/over/from/before";
  cleanPathInto("/a//b", out);
  EXPECT_EQ(out, "/a/b");
}

TEST(JoinPath, OneSlashAndACleanPath) {
  EXPECT_EQ(joinPath("/a/log", "f"), "/a/log/f");
  EXPECT_EQ(joinPath("/a/log/", "f"), "/a/log/f");
  EXPECT_EQ(joinPath("/a//log/./", "f"), "/a/log/f");
  EXPECT_EQ(joinPath("/a/x/../log", "f"), "/a/log/f");
  EXPECT_EQ(joinPath("log", "f"), "log/f");
}

TEST(PathParts, DirectoryAndBase) {
  struct Case {
    const char* path;
    const char* directory;
    const char* base;
  };
  // A trailing slash is dropped before splitting, so "/opt/x/" gives "x" as its base. An empty
  // path gives "." for both parts, and "/" gives "/" for both.
  const Case cases[] = {
      {"/opt/x/zad.prom", "/opt/x", "zad.prom"},
      {"/zad.prom", "/", "zad.prom"},
      {"zad.prom", ".", "zad.prom"},
      {"", ".", "."},
      {"/", "/", "/"},
      {"/opt/x/", "/opt/x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directoryOf(c.path), c.directory) << c.path;
    EXPECT_EQ(baseOf(c.path), c.base) << c.path;
  }
}

// No second slash is added when the path already ends in one.
TEST(PathParts, AppendElementAddsOneSlash) {
  std::string path = "/dl";
  appendPathElement(path, "a");
  EXPECT_EQ(path, "/dl/a");
  path = "/";
  appendPathElement(path, "a");
  EXPECT_EQ(path, "/a");
}

}  // namespace
