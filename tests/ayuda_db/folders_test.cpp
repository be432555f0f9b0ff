// watchFiles' pass over real directory trees with set modification times.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <functional>

#include "ayuda/db/ayuda-db.h"
#include "fixtures.h"
#include "support/exposition.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"

using namespace ayuda;

namespace {

using fixtures::makeDir;
using fixtures::makeFile;
using fixtures::makeSymlink;
using fixtures::setModTime;
using test_support::captureStderr;
using Series = std::map<std::string, double>;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { makeDir(download); }

  DownloadFoldersPass pass() {
    DownloadFoldersPass result;
    stderrText = captureStderr([&] { result = checkDownloadFolders(metrics, download); });
    return result;
  }
  Series ages() { return test_support::seriesValues(registry, "dmp_ayuda_ftp_file_age"); }

  test_support::TempDir dir;
  std::string download = dir / "local";
  metrics::Registry registry;
  monitorAyudaDBMetrics metrics = setupDB(registry);
  std::string stderrText;
};

// Directory times are set last: creating entries changes them.
TEST_F(FoldersTest, NewestTimeInEachFolderTree) {
  // alpha: the newest time is a file three levels down.
  makeFile(download + "/alpha/x/y/z/deep");
  makeFile(download + "/alpha/top");
  setModTime(download + "/alpha/x/y/z/deep", 5000, 999999999);
  setModTime(download + "/alpha/top", 3000);
  setModTime(download + "/alpha/x/y/z", 1000);
  setModTime(download + "/alpha/x/y", 1000);
  setModTime(download + "/alpha/x", 4000);
  setModTime(download + "/alpha", 2000);
  // beta: empty, its own time.
  makeDir(download + "/beta");
  setModTime(download + "/beta", 1500, 500000000);
  // gamma: a link's own time counts, the newer place it points to does not.
  makeFile(dir / "far/newest");
  setModTime(dir / "far/newest", 9000);
  setModTime(dir / "far", 9000);
  makeSymlink(dir / "far", download + "/gamma/to-far");
  setModTime(download + "/gamma/to-far", 2500);
  setModTime(download + "/gamma", 100);
  // delta: a link newer than everything else in its tree.
  makeSymlink("nowhere", download + "/delta/link");
  setModTime(download + "/delta/link", 6000);
  setModTime(download + "/delta", 10);
  // Entries that are not directories get no series, however new.
  makeFile(download + "/file.txt");
  setModTime(download + "/file.txt", 99999);
  makeSymlink(download + "/alpha", download + "/link-to-alpha");
  setModTime(download + "/link-to-alpha", 99999);
  setModTime(download, 99999);

  const DownloadFoldersPass result = pass();
  EXPECT_TRUE(result.listed);
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(ages(), (Series{{"alpha", 5000}, {"beta", 1500}, {"delta", 6000}, {"gamma", 2500}}));
  EXPECT_EQ(result.series, 4u);
  // alpha x y z deep top, beta, gamma to-far, delta link.
  EXPECT_EQ(result.visited, 11u);
}

// download/deep/d/d/.../d/leaf, levels directories below "deep"; the leaf,
// dated in the future, is the newest entry. Built and removed through short
// relative paths.
class DeepTree {
 public:
  DeepTree(const std::string& download, int levels) : top_(download + "/deep"), levels_(levels) {
    makeDir(top_);
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels_; ++i) {
      if (fd < 0 || ::mkdirat(fd, "d", 0755) != 0) std::abort();
      const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = child;
    }
    const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
    const struct timespec times[2] = {{kLeafTime, 0}, {kLeafTime, 0}};
    if (leaf < 0 || ::futimens(leaf, times) != 0) std::abort();
    ::close(leaf);
    ::close(fd);
  }
  ~DeepTree() {
    std::string path = top_;
    for (int i = 0; i < levels_; ++i) path += "/d";
    ::unlink((path + "/leaf").c_str());
    for (int i = 0; i < levels_; ++i, path.resize(path.size() - 2)) ::rmdir(path.c_str());
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  static constexpr time_t kLeafTime = 4000000000;
  size_t entries() const { return static_cast<size_t>(levels_) + 2; }  // deep, each d, leaf

 private:
  std::string top_;
  int levels_;
};

// Far fewer descriptors than levels: the walk must not keep one per level.
TEST_F(FoldersTest, TreeDeeperThanTheDescriptorLimitIsWalkedWhole) {
  const DeepTree tree(download, 300);
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    const struct rlimit limit = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 99;
    const DownloadFoldersPass result = checkDownloadFolders(metrics, download);
    if (!result.listed) return 1;
    if (ages() != Series{{"deep", DeepTree::kLeafTime}}) return 2;
    return result.visited == tree.entries() ? 0 : 3;
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "");
}

// A thread with a small stack: the walk's depth must not cost stack.
TEST_F(FoldersTest, DeepTreeOnASmallStack) {
  const DeepTree tree(download, 1500);
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    struct Job {
      std::function<int()> walk;
      int status = 1;
    } run{[&] {
      const DownloadFoldersPass result = checkDownloadFolders(metrics, download);
      return result.listed && ages() == Series{{"deep", DeepTree::kLeafTime}} ? 0 : 2;
    }};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    pthread_t thread;
    const auto body = [](void* arg) -> void* {
      auto* j = static_cast<Job*>(arg);
      j->status = j->walk();
      return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &run) != 0) return 99;
    pthread_join(thread, nullptr);
    return run.status;
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "");
}

TEST_F(FoldersTest, RebuiltFromNothingOnEveryPass) {
  makeDir(download + "/stays");
  makeDir(download + "/goes");
  ASSERT_TRUE(pass().listed);
  EXPECT_EQ(ages().size(), 2u);

  std::filesystem::remove(download + "/goes");
  setModTime(download + "/stays", 777);
  ASSERT_TRUE(pass().listed);
  EXPECT_EQ(ages(), (Series{{"stays", 777}}));
  EXPECT_EQ(stderrText, "");
}

TEST_F(FoldersTest, UnlistableDownloadDirKeepsTheLastSeries) {
  makeDir(download + "/a");
  setModTime(download + "/a", 1234);
  ASSERT_TRUE(pass().listed);

  std::filesystem::remove_all(download);
  for (int i = 0; i < 2; ++i) {
    const DownloadFoldersPass result = pass();
    EXPECT_FALSE(result.listed);
    EXPECT_EQ(stderrText, "Failed to ls Ayuda download dir\n");
    EXPECT_EQ(ages(), (Series{{"a", 1234}}));
  }

  makeFile(download);  // a file where the directory should be
  EXPECT_FALSE(pass().listed);
  EXPECT_EQ(stderrText, "Failed to ls Ayuda download dir\n");
}

TEST_F(FoldersTest, EmptyDownloadDirDropsEverySeries) {
  makeDir(download + "/a");
  ASSERT_TRUE(pass().listed);
  std::filesystem::remove(download + "/a");
  const DownloadFoldersPass result = pass();
  EXPECT_TRUE(result.listed);
  EXPECT_EQ(result.series, 0u);
  EXPECT_TRUE(ages().empty());
}

// Runs as "nobody" so that permissions hold even when the tests run as root.
TEST_F(FoldersTest, PathsThatCannotBeReadAreReportedAndSkipped) {
  // A nested directory nobody may list: neither its time nor its contents count.
  makeFile(download + "/alpha/secret/newest");
  setModTime(download + "/alpha/secret/newest", 9000);
  makeFile(download + "/alpha/plain");
  setModTime(download + "/alpha/plain", 3000);
  setModTime(download + "/alpha/secret", 8000);
  ::chmod((download + "/alpha/secret").c_str(), 0);
  setModTime(download + "/alpha", 1000);
  // A directory that can be listed but not searched: its own time counts,
  // every entry's status query fails.
  makeFile(download + "/beta/closed/one");
  makeFile(download + "/beta/closed/two");
  setModTime(download + "/beta/closed/one", 9000);
  setModTime(download + "/beta/closed", 2000);
  ::chmod((download + "/beta/closed").c_str(), 0444);
  setModTime(download + "/beta", 1000);
  // A folder at the top that cannot be listed keeps its listed time.
  makeFile(download + "/gamma/inside");
  setModTime(download + "/gamma/inside", 9000);
  setModTime(download + "/gamma", 1500);
  ::chmod((download + "/gamma").c_str(), 0);

  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    const DownloadFoldersPass result = checkDownloadFolders(metrics, download);
    if (!result.listed) return 1;
    if (ages() != Series{{"alpha", 3000}, {"beta", 2000}, {"gamma", 1500}}) return 2;
    return 0;
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "Failed to get info for path " + download + "/alpha/secret\n" +
                                  "Failed to get info for path " + download + "/beta/closed/one\n" +
                                  "Failed to get info for path " + download + "/beta/closed/two\n" +
                                  "Failed to get info for path " + download + "/gamma\n");
}

TEST_F(FoldersTest, UnreadableDownloadDirIsAFailedListing) {
  makeDir(download + "/a");
  ::chmod(download.c_str(), 0);
  const test_support::ChildResult child = test_support::runUnprivileged(
      [&] { return checkDownloadFolders(metrics, download).listed ? 1 : 0; });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "Failed to ls Ayuda download dir\n");
}

TEST_F(FoldersTest, NamesThatAreNotUtf8GetASubstitute) {
  makeDir(download + "/bad\xff");
  makeDir(download + "/bad\xfe");
  makeDir(download + "/good\xc3\xa9");
  setModTime(download + "/bad\xfe", 200);
  setModTime(download + "/bad\xff", 100);
  setModTime(download + "/good\xc3\xa9", 300);
  const DownloadFoldersPass result = pass();
  // Both bad names become one label, which keeps the newer time.
  EXPECT_EQ(ages(), (Series{{"bad\xef\xbf\xbd", 200}, {"good\xc3\xa9", 300}}));
  EXPECT_EQ(result.series, 2u);
}

TEST_F(FoldersTest, MessagePathsJoinCleanly) {
  download += "/";
  makeDir(download + "x");
  makeDir(download + "x/locked/inner");
  ::chmod((download + "x/locked").c_str(), 0);
  const test_support::ChildResult child = test_support::runUnprivileged(
      [&] { return checkDownloadFolders(metrics, download).listed ? 0 : 1; });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.stderrText, "Failed to get info for path " + dir.path() + "/local/x/locked\n");
}

}  // namespace
