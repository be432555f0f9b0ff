#include "agent/metrics_writer.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "support/unprivileged_child.h"

namespace {

using test_support::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void fill(metrics::Registry& r) {
  r.gauge("dmp_cefclient_processes", "The number of cefclient processes running on this player")
      .set(3);
  r.counterFamily("dmp_ayuda_errors", "The number of times we've seen ayuda errors for this DMP",
                  {"type"})
      .withLabelValues({"ayuda-startup"})
      .inc();
}

const char* kFilled =
    "# HELP dmp_ayuda_errors The number of times we've seen ayuda errors for this DMP\n"
    "# TYPE dmp_ayuda_errors counter\n"
    "dmp_ayuda_errors{type=\"ayuda-startup\"} 1\n"
    "# HELP dmp_cefclient_processes The number of cefclient processes running on this player\n"
    "# TYPE dmp_cefclient_processes gauge\n"
    "dmp_cefclient_processes 3\n";

TEST(WriteMetricsFile, ReplacesTheFileWithMode0644WhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.path() + "/zad.prom";
  { std::ofstream(path) << "old"; }
  metrics::Registry r;
  fill(r);
  const mode_t old = umask(077);
  EXPECT_TRUE(writeMetricsFile(path, r));
  umask(old);
  EXPECT_EQ(slurp(path), kFilled);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"zad.prom"});
}

TEST(WriteMetricsFile, EmptyRegistryGivesAnEmptyFile) {
  TempDir dir;
  const std::string path = dir.path() + "/zad.prom";
  { std::ofstream(path) << "old"; }
  metrics::Registry r;
  EXPECT_TRUE(writeMetricsFile(path, r));
  EXPECT_EQ(slurp(path), "");
}

TEST(TemporaryPath, SameDirectoryBaseNameAndDigits) {
  const struct {
    const char* path;
    const char* temporary;
  } cases[] = {
      {"/opt/node_exporter/textfile_collector/zad.prom",
       "/opt/node_exporter/textfile_collector/zad.prom123456789"},
      {"zad.prom", "./zad.prom123456789"},
      {"", "./.123456789"},
      {"/zad.prom", "/zad.prom123456789"},
      {"/d/a*b*c.prom", "/d/a*b123456789c.prom"},
      {"/d/*", "/d/123456789"},
      {"/d/sub/", "/d/sub/sub123456789"},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(temporaryPath(c.path, "123456789"), c.temporary) << c.path;
}

TEST(WriteMetricsFile, WritesThroughANameWithStars) {
  TempDir dir;
  const std::string path = dir.path() + "/a*b*c.prom";
  metrics::Registry r;
  EXPECT_TRUE(writeMetricsFile(path, r));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"a*b*c.prom"});
}

TEST(WriteMetricsFile, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir dir;
  metrics::Registry r;
  fill(r);
  // The path names a directory: the rename fails.
  ASSERT_EQ(mkdir((dir.path() + "/adir").c_str(), 0755), 0);
  EXPECT_FALSE(writeMetricsFile(dir.path() + "/adir", r));
  // The directory does not exist.
  EXPECT_FALSE(writeMetricsFile(dir.path() + "/missing/zad.prom", r));
  // A trailing slash cannot name the file.
  EXPECT_FALSE(writeMetricsFile(dir.path() + "/adir/", r));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"adir"});
}

TEST(WriteMetricsFile, EmptyPathTriesTheWorkingDirectoryAndCleansUp) {
  TempDir dir;
  metrics::Registry r;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_FALSE(writeMetricsFile("", r));
  EXPECT_TRUE(writeMetricsFile("plain.prom", r));  // no slash: the working directory
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"plain.prom"});
}

// Run in a child with private mount and user-less root so a tiny tmpfs can be
// mounted: a full disk must leave the old file intact and no temporary behind.
TEST(WriteMetricsFile, FullDiskKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir dir;
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8k") != 0) _exit(12);
    const std::string path = dir.path() + "/zad.prom";
    { std::ofstream(path) << "old"; }
    metrics::Registry r;
    auto& f = r.gaugeFamily("big", "h", {"n"});
    for (int i = 0; i < 2000; ++i) f.withLabelValues({std::to_string(i)}).set(i);
    if (writeMetricsFile(path, r)) _exit(13);
    if (slurp(path) != "old") _exit(14);
    if (dir.entries() != std::set<std::string>{"zad.prom"}) _exit(15);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WriteMetricsFile, UnwritableDirectoryAsUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir dir;
  const std::string path = dir.path() + "/zad.prom";
  { std::ofstream(path) << "old"; }
  // The directory is root's: nobody may search it but not write in it.
  const test_support::ChildResult child = test_support::runUnprivileged([&] {
    metrics::Registry r;
    return writeMetricsFile(path, r) ? 1 : 0;
  });
  EXPECT_EQ(child.exitStatus, 0) << child.stderrText;
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"zad.prom"});
}

}  // namespace
