#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ayuda/log/ayuda.h"
#include "ayuda/log/log_dir_watcher.h"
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

void appendEvent(std::string& buffer, uint32_t mask, std::string name, int wd = 1) {
  inotify_event event{};
  event.wd = wd;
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

TEST(FileEvents, OnlyTheCurrentWatchAndOverflowsCount) {
  constexpr int kDirectory = 1, kFormer = 2, kCurrent = 3;
  const struct {
    const char* name;
    uint32_t mask;
    int wd;
    int watch;
    bool changed, gone;
  } cases[] = {
      {"modified", IN_MODIFY, kCurrent, kCurrent, true, false},
      {"attributes", IN_ATTRIB, kCurrent, kCurrent, true, false},
      {"moved away", IN_MOVE_SELF, kCurrent, kCurrent, true, true},
      {"removed", IN_DELETE_SELF, kCurrent, kCurrent, true, true},
      {"watch dropped", IN_IGNORED, kCurrent, kCurrent, true, true},
      {"unmounted", IN_UNMOUNT, kCurrent, kCurrent, true, true},
      {"former watch dropped", IN_IGNORED, kFormer, kCurrent, false, false},
      {"former file modified", IN_MODIFY, kFormer, kCurrent, false, false},
      {"directory entry", IN_CREATE, kDirectory, kCurrent, false, false},
      {"overflow", IN_Q_OVERFLOW, -1, kCurrent, true, false},
      {"overflow, no file", IN_Q_OVERFLOW, -1, -1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    appendEvent(buffer, c.mask, c.mask == IN_CREATE ? "OpenSplash.log.2" : "", c.wd);
    const ayuda::FileEvents events = ayuda::parseFileEvents(buffer.data(), buffer.size(), c.watch);
    EXPECT_EQ(events.changed, c.changed);
    EXPECT_EQ(events.gone, c.gone);
  }
  // Among others, and cut short: the last whole event still counts.
  std::string buffer;
  appendEvent(buffer, IN_IGNORED, "", kFormer);
  appendEvent(buffer, IN_CREATE, "x", kDirectory);
  appendEvent(buffer, IN_DELETE_SELF, "", kCurrent);
  appendEvent(buffer, IN_MODIFY, "", kCurrent);
  const ayuda::FileEvents events =
      ayuda::parseFileEvents(buffer.data(), buffer.size() - 1, kCurrent);
  EXPECT_TRUE(events.changed);
  EXPECT_TRUE(events.gone);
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
  const Expected<std::string> latest = ayuda::findLatestLog(dir.path());
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(*latest, dir / "notes.txt");

  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  setTime(dir / "sub", 3000, 1);
  EXPECT_EQ(ayuda::findLatestLog(dir.path() + "/").value(), dir / "sub");
}

TEST(FindLatestLog, LinkCountsByItsOwnTime) {
  TempDir dir;
  setTime(dir.write("OpenSplash.log.1", ""), 5000);
  setTime(dir.write("target", ""), 9000);
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  setTime(dir / "link", 7000);
  setTime(dir / "target", 1000);
  // The link is newer than OpenSplash.log.1, though its target is older.
  EXPECT_EQ(ayuda::findLatestLog(dir.path()).value(), dir / "link");
}

TEST(FindLatestLog, SameTimeGoesToTheFirstName) {
  TempDir dir;
  setTime(dir.write("b", ""), 5000);
  setTime(dir.write("a", ""), 5000);
  setTime(dir.write("c", ""), 5000);
  EXPECT_EQ(ayuda::findLatestLog(dir.path()).value(), dir / "a");
}

TEST(FindLatestLog, MissingOrEmptyDirectoryFails) {
  TempDir dir;
  const Expected<std::string> empty = ayuda::findLatestLog(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), dir.path() + " has no entries");
  const Expected<std::string> missing = ayuda::findLatestLog(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "none") + ": No such file or directory");
  dir.write("file", "");
  EXPECT_EQ(ayuda::findLatestLog(dir / "file").error(),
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
