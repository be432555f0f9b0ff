#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ayuda/ayuda.h"
#include "ayuda/log_dir_watcher.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

TEST(NewLogFileName, MatchesNamesBeginningWithTheLogPrefixAndADot) {
  const struct {
    std::string path;
    bool isNew;
  } cases[] = {
      {"/opt/ayuda/splashplayer/lib/log/OpenSplash.log.1", true},
      {"/opt/ayuda/splashplayer/lib/log/OpenSplash.log.20210501", true},
      {"/opt/ayuda/splashplayer/lib/log/OpenSplash.log.", true},
      {"/opt/ayuda/splashplayer/lib/log/OpenSplash.log.1.gz", true},
      {"/opt/ayuda/splashplayer/lib/log/OpenSplash.log", false},
      {"/opt/ayuda/splashplayer/lib/log/openSplash.log.1", false},
      {"/opt/ayuda/splashplayer/lib/log/xOpenSplash.log.1", false},
      {"/opt/ayuda/splashplayer/lib/log/OpenSplashXlog.1", false},
      {"/opt/ayuda/splashplayer/lib/log/OpenSplash.logX1", false},
      {"/opt/ayuda/splashplayer/lib/log/OPENSPLASH.LOG.1", false},
      {"OpenSplash.log.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ayuda::isNewLogFile(c.path), c.isNew) << c.path;
}

TEST(JoinPath, OneSlashAndACleanPath) {
  EXPECT_EQ(ayuda::joinPath("/a/log", "f"), "/a/log/f");
  EXPECT_EQ(ayuda::joinPath("/a/log/", "f"), "/a/log/f");
  EXPECT_EQ(ayuda::joinPath("/a//log/./", "f"), "/a/log/f");
  EXPECT_EQ(ayuda::joinPath("/a/x/../log", "f"), "/a/log/f");
  EXPECT_EQ(ayuda::joinPath("log", "f"), "log/f");
}

void appendEvent(std::string& buffer, uint32_t mask, std::string name) {
  inotify_event event{};
  event.wd = 1;
  event.mask = mask;
  if (!name.empty()) name.resize((name.size() / 16 + 1) * 16, '\0');
  event.len = static_cast<uint32_t>(name.size());
  buffer.append(reinterpret_cast<const char*>(&event), sizeof event);
  buffer.append(name);
}

TEST(DirectoryEvents, CreatedAndMovedInAreReportedOverflowIsAnError) {
  std::string buffer;
  appendEvent(buffer, IN_CREATE, "OpenSplash.log.1");
  appendEvent(buffer, IN_MODIFY, "OpenSplash.log.2");
  appendEvent(buffer, IN_MOVED_TO, "renamed");
  appendEvent(buffer, IN_CREATE | IN_ISDIR, "OpenSplash.log.d");
  appendEvent(buffer, IN_DELETE, "gone");
  appendEvent(buffer, IN_MOVED_FROM, "away");
  appendEvent(buffer, IN_Q_OVERFLOW, "");
  appendEvent(buffer, IN_IGNORED, "");
  const ayuda::DirectoryEvents events =
      ayuda::parseDirectoryEvents(buffer.data(), buffer.size(), "/var/log/");
  EXPECT_EQ(events.created,
            (std::vector<std::string>{"/var/log/OpenSplash.log.1", "/var/log/renamed",
                                      "/var/log/OpenSplash.log.d"}));
  EXPECT_EQ(events.errors,
            std::vector<std::string>{"inotify event queue overflow, events were lost"});
}

TEST(DirectoryEvents, TruncatedBufferStopsAtTheLastWholeEvent) {
  std::string buffer;
  appendEvent(buffer, IN_CREATE, "a");
  appendEvent(buffer, IN_CREATE, "b");
  const ayuda::DirectoryEvents events =
      ayuda::parseDirectoryEvents(buffer.data(), buffer.size() - 1, "/d");
  EXPECT_EQ(events.created, std::vector<std::string>{"/d/a"});
}

void setTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(FindLatestLog, NewestEntryOfAnyKindAndName) {
  TempDir dir;
  setTime(dir.write("OpenSplash.log.1", "a\n"), 1000);
  setTime(dir.write("notes.txt", ""), 3000);
  setTime(dir.write("OpenSplash.log.2", ""), 2000);
  const ayuda::LatestLog latest = ayuda::findLatestLog(dir.path());
  EXPECT_EQ(latest.error, "");
  EXPECT_EQ(latest.path, dir / "notes.txt");

  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  setTime(dir / "sub", 3000, 1);
  EXPECT_EQ(ayuda::findLatestLog(dir.path() + "/").path, dir / "sub");
}

TEST(FindLatestLog, LinkCountsByItsOwnTime) {
  TempDir dir;
  setTime(dir.write("OpenSplash.log.1", ""), 5000);
  setTime(dir.write("target", ""), 9000);
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  setTime(dir / "link", 7000);
  setTime(dir / "target", 1000);
  // The link is newer than OpenSplash.log.1, though its target is older.
  EXPECT_EQ(ayuda::findLatestLog(dir.path()).path, dir / "link");
}

TEST(FindLatestLog, SameTimeGoesToTheFirstName) {
  TempDir dir;
  setTime(dir.write("b", ""), 5000);
  setTime(dir.write("a", ""), 5000);
  setTime(dir.write("c", ""), 5000);
  EXPECT_EQ(ayuda::findLatestLog(dir.path()).path, dir / "a");
}

TEST(FindLatestLog, MissingOrEmptyDirectoryFails) {
  TempDir dir;
  const ayuda::LatestLog empty = ayuda::findLatestLog(dir.path());
  EXPECT_EQ(empty.path, "");
  EXPECT_EQ(empty.error, dir.path() + " has no entries");
  const ayuda::LatestLog missing = ayuda::findLatestLog(dir / "none");
  EXPECT_EQ(missing.path, "");
  EXPECT_EQ(missing.error, "open " + (dir / "none") + ": No such file or directory");
  dir.write("file", "");
  EXPECT_EQ(ayuda::findLatestLog(dir / "file").error,
            "open " + (dir / "file") + ": Not a directory");
}

class NoLines : public ayuda::AyudaLogConsumer {
  void take(const ayuda::AyudaLogMessage&) override {}
  void lineAbandoned() override {}
};

void runFollower(const std::string& directory) {
  ayuda::AyudaWatcher watcher = ayuda::NewAyudaWatcher({directory});
  NoLines consumer;
  watcher.run(consumer);
}

TEST(LogFollowerDeathTest, FileThatCannotBeOpenedEndsTheProcess) {
  TempDir dir;
  setTime(dir.write("OpenSplash.log.1", ""), 1000);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_EXIT(runFollower(dir.path()), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ (log_file_follower.cpp:[0-9]+: )?open " + dir.path() +
                  "/dangling: No such file or directory\n$");
}

}  // namespace
