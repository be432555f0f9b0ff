#include "common/open_for_reading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// A FIFO without a writer would block a plain open for ever: it must come
// back at once, refused, and so must a device.
TEST(OpenForReading, RegularFilesAndDirectoriesOnly) {
  test_support::TempDir dir;
  const std::string file = dir.write("file", "text");
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;  // 0: opened
  };
  const std::vector<Case> cases = {
      {file, 0},
      {dir / "directory", 0},
      {dir / "missing", ENOENT},
      {file + "/below-a-file", ENOTDIR},
      {dir / "fifo", EINVAL},
      {"/dev/zero", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Expected<UniqueFd, int> opened = openForReading(c.path);
    ASSERT_EQ(opened.ok() ? 0 : opened.error(), c.error);
  }
  const Expected<UniqueFd, int> opened = openForReading(file);
  char buffer[8];
  EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 4);
}

}  // namespace
