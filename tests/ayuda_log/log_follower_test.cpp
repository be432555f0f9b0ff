/*
 * Tests the log follower end to end. Each test makes a log directory in a fresh temporary root,
 * starts the watcher on a thread through Following, and writes to files through descriptors of its
 * own. It then waits, up to 20 seconds, for the lines a consumer receives and for the watcher's
 * opened and ended counters. Recorder joins pieces until one ends a line, and it can block the
 * follower inside take() so that file events pile up before the follower reads them. The last test
 * runs the real error counters with 16-byte read blocks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/log/ayuda.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// Only a failing wait runs to this bound; a passing one returns as soon as its condition holds.
constexpr auto kDeadline = 20s;

// Polls cond until it holds or the deadline passes; the pause between
// checks only paces the polling, it decides nothing.
bool waitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Writes text through a descriptor of its own, as the player's logger does.
void writeThrough(const std::string& path, const std::string& text, int flags) {
  // Each call opens, writes and closes the file anew; the 0644 mode matters only when O_CREAT
  // makes the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  ASSERT_GE(fd, 0) << path;
  // A short write fails the test, but ASSERT in a void helper returns only from the helper, so the
  // calling test goes on.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void append(const std::string& path, const std::string& text) {
  // Creates the file if needed, so appending "" just makes sure a log file exists, as many tests
  // do first.
  writeThrough(path, text, O_APPEND | O_CREAT);
}

void rewrite(const std::string& path, const std::string& text) {
  // No O_CREAT, so the file must already exist; its size drops to that of the new text.
  writeThrough(path, text, O_TRUNC);
}

void setTime(const std::string& path, time_t seconds) {
  // Sets both access and modification time; AT_SYMLINK_NOFOLLOW would change a symlink itself
  // rather than its target.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Keeps the complete lines it is given; can hold the follower inside take().
class Recorder : public ayuda::AyudaLogConsumer {
 public:
  void take(const ayuda::AyudaLogMessage& message) override {
    std::unique_lock lock(mu_);
    // blocked_ is true only while a held call waits below, which is what blocked() lets a test
    // poll for.
    blocked_ = held_;
    // The follower's thread stays here until hold(false); the wait releases mu_, so the other
    // methods still work meanwhile.
    changed_.wait(lock, [&] { return !held_; });
    blocked_ = false;
    current_ += message.Message;
    // A piece without a line end stays in current_ and prefixes the next, e.g. "part" then "ial\n"
    // records "partial".
    if (!message.lineEnds) return;
    lines_.push_back(current_);
    current_.clear();
  }
  void lineAbandoned() override {
    std::lock_guard lock(mu_);
    // Drops the pending piece, so an abandoned start is not joined to the next line.
    current_.clear();
  }

  // Returns a copy so callers can look at it without holding mu_.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool blocked() const {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    // hold(true) makes only later take() calls wait; hold(false) wakes one already waiting.
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool blocked_ = false;
  std::string current_;
  std::vector<std::string> lines_;
};

// The follower on its own thread, stopped and joined when it goes.
class Following {
 public:
  // watcher is declared before thread_, so it is built before the thread that runs it starts; the
  // consumer must outlive this object.
  Following(const std::string& directory, ayuda::AyudaLogConsumer& consumer,
            ayuda::AyudaWatcherOptions options = {})
      : watcher(ayuda::NewAyudaWatcher({directory}, options)),
        thread_([this, &consumer] { watcher.run(consumer); }) {}
  // stop() must come before join(), which waits for run() to return.
  ~Following() {
    watcher.stop();
    thread_.join();
  }
  // Waits for at least the given number of opens, then requires exactly that many, so an extra
  // open seen at that moment fails.
  bool opened(uint64_t files) const {
    return waitUntil([&] { return watcher.filesOpened() >= files; }) &&
           watcher.filesOpened() == files;
  }
  // A lower bound only: further ended streams do not fail this.
  bool ended(uint64_t streams) const {
    return waitUntil([&] { return watcher.streamsEnded() >= streams; });
  }

  ayuda::AyudaWatcher watcher;

 private:
  std::thread thread_;
};

class LogFollower : public ::testing::Test {
 protected:
  // root is fresh for each test, so the log subdirectory must not exist yet.
  void SetUp() override { ASSERT_EQ(::mkdir(log.c_str(), 0755), 0); }
  bool sees(const std::string& line) const {
    return waitUntil([&] { return lines.has(line); });
  }

  // The name the player gives its n-th log file.
  std::string logFile(long n) const { return log + "/OpenSplash.log." + std::to_string(n); }

  TempDir root;
  const std::string log = root / "log";
  Recorder lines;
};

TEST_F(LogFollower, DeliversCompleteLinesAppendedAfterItOpened) {
  // The line already in the file is skipped; pieces join across appends, an empty line is kept and
  // only the line feed is stripped, so "first\r\n" arrives as "first\r".
  append(logFile(1), "written before\n");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  append(logFile(1), "first\r\n");
  append(logFile(1), "\n");
  append(logFile(1), "a\npart");
  // Waiting for "a" before appending the rest makes "part" arrive as a piece of its own.
  ASSERT_TRUE(sees("a"));
  append(logFile(1), "ial\n");
  ASSERT_TRUE(sees("partial"));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"first\r", "", "a", "partial"}));
}

TEST_F(LogFollower, TruncatedFileIsReadAgainFromItsBeginning) {
  const std::string file = logFile(1);
  // After the shrink the file is read from offset 0, and text equal to earlier text is delivered
  // again, giving three lines.
  append(file, "a line from before the start\n");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  append(file, "one\n");
  ASSERT_TRUE(sees("one"));
  rewrite(file, "again\n");
  ASSERT_TRUE(sees("again"));
  append(file, "one\n");
  ASSERT_TRUE(waitUntil([&] { return lines.lines().size() == 3; }));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"one", "again", "one"}));
}

TEST_F(LogFollower, NewLogFileSwitchesOtherNamesDoNot) {
  append(logFile(1), "");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  // No numeric suffix, a different case and a prefix: none of these is a log name, so none may
  // open a file.
  for (const char* name : {"OpenSplash.log", "openSplash.log.1", "xOpenSplash.log.1"}) {
    append(log + "/" + name, std::string("in ") + name + "\n");
  }
  append(logFile(1), "still the first file\n");
  ASSERT_TRUE(sees("still the first file"));
  // A higher-numbered log file; after the switch, text added to the first file is not delivered.
  append(logFile(20210501), "");
  // Exactly one more file: none of the other names was followed.
  ASSERT_TRUE(f.opened(2));
  append(logFile(1), "after the switch\n");
  append(logFile(20210501), "second file\n");
  ASSERT_TRUE(sees("second file"));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"still the first file", "second file"}));
}

TEST_F(LogFollower, EntryMovedInUnderALogNameIsFollowedFromItsEnd) {
  append(logFile(1), "");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  // Written outside the watched directory and renamed in; the text already in it must not be
  // delivered.
  append(root / "incoming", "written before the move\n");
  ASSERT_EQ(::rename((root / "incoming").c_str(), (logFile(7)).c_str()), 0);
  ASSERT_TRUE(f.opened(2));
  append(logFile(7), "after the move\n");
  ASSERT_TRUE(sees("after the move"));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"after the move"});
}

TEST_F(LogFollower, FileMovedAwayOrRemovedEndsTheStreamUntilTheNextLogFile) {
  const struct {
    const char* name;
    std::function<int(const std::string&)> takeAway;
  } cases[] = {
      {"moved out of the directory",
       [&](const std::string& file) { return ::rename(file.c_str(), (root / "old").c_str()); }},
      {"moved to another name in the directory",
       [&](const std::string& file) { return ::rename(file.c_str(), (log + "/old").c_str()); }},
      {"removed", [](const std::string& file) { return ::unlink(file.c_str()); }},
  };
  // Each case has its own directory, recorder and follower, so the counters start from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Recorder got;
    const std::string file = dir / "OpenSplash.log.1";
    append(file, "");
    // The writer keeps its own descriptor, so it can still write after the file is renamed or
    // unlinked.
    const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    {
      Following f(dir.path(), got);
      ASSERT_TRUE(f.opened(1));
      ASSERT_EQ(::write(writer, "last words\n", 11), 11);
      ASSERT_EQ(c.takeAway(file), 0);
      ASSERT_TRUE(f.ended(1));
      // What was written before the file went is still delivered.
      EXPECT_EQ(got.lines(), std::vector<std::string>{"last words"});
      // Goes to the file that no longer holds the log name and must not show up.
      ASSERT_EQ(::write(writer, "written after it went\n", 22), 22);
      append(dir / "OpenSplash.log.2", "");
      ASSERT_TRUE(f.opened(2));
      append(dir / "OpenSplash.log.2", "next file\n");
      ASSERT_TRUE(waitUntil([&] { return got.has("next file"); }));
      EXPECT_EQ(got.lines(), (std::vector<std::string>{"last words", "next file"}));
    }
    ::close(writer);
  }
}

TEST_F(LogFollower, TwoNewFilesInQuickSuccessionEndOnTheLater) {
  append(logFile(1), "");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  // Both files appear in quick succession; both count as opened, but only the later one is read.
  append(logFile(2), "");
  append(logFile(3), "");
  ASSERT_TRUE(f.opened(3));
  append(logFile(2), "to the earlier\n");
  append(logFile(3), "to the later\n");
  ASSERT_TRUE(sees("to the later"));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"to the later"});
}

TEST_F(LogFollower, FormerFilesWatchEndingLeavesTheNextStreamAlone) {
  append(logFile(1), "");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  // The switch drops the first file's watch; the kernel reports that after.
  append(logFile(2), "");
  ASSERT_TRUE(f.opened(2));
  append(logFile(2), "one\n");
  ASSERT_TRUE(sees("one"));
  append(logFile(2), "two\n");
  ASSERT_TRUE(sees("two"));
  // Read only after both lines arrived on the new file.
  EXPECT_EQ(f.watcher.streamsEnded(), 0u);
}

TEST_F(LogFollower, LogNameLeadingToTheDirectoryEndsOnlyItsOwnStream) {
  append(logFile(1), "");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  // A symlink to the directory itself under a log name: opening it counts, then only that stream
  // ends.
  ASSERT_EQ(::symlink(".", (logFile(2)).c_str()), 0);
  ASSERT_TRUE(f.opened(2));
  ASSERT_TRUE(f.ended(1));
  // The directory is still watched for new log files.
  append(logFile(3), "");
  ASSERT_TRUE(f.opened(3));
  append(logFile(3), "third\n");
  ASSERT_TRUE(sees("third"));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"third"});
}

TEST_F(LogFollower, NewLogFileGoneBeforeItsEventIsTakenIsPassedOver) {
  append(logFile(1), "");
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  // With the follower stalled in take(), file 2 is made and removed and file 3 made, so the second
  // open must be file 3.
  lines.hold(true);
  append(logFile(1), "hold\n");
  ASSERT_TRUE(waitUntil([&] { return lines.blocked(); }));
  append(logFile(2), "");
  ASSERT_EQ(::unlink((logFile(2)).c_str()), 0);
  append(logFile(3), "");
  lines.hold(false);
  ASSERT_TRUE(f.opened(2));
  append(logFile(3), "third\n");
  ASSERT_TRUE(sees("third"));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"hold", "third"}));
}

TEST_F(LogFollower, NewestEntryOfAnyNameIsFollowedFirst) {
  append(logFile(1), "");
  append(log + "/player.out", "");
  // player.out is newer, so it is followed at start though it has no log name; the older log file
  // gets no lines.
  setTime(logFile(1), 1000);
  setTime(log + "/player.out", 2000);
  Following f(log, lines);
  ASSERT_TRUE(f.opened(1));
  append(logFile(1), "to the older\n");
  append(log + "/player.out", "to the newest\n");
  ASSERT_TRUE(sees("to the newest"));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"to the newest"});
}

TEST_F(LogFollower, MissingOrEmptyDirectoryIsFoundOnALaterListingSilently) {
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "empty" : "missing");
    TempDir dir;
    const std::string directory = dir / "log";
    if (exists) {
      ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    }
    Recorder got;
    const std::string messages = test_support::captureStderr([&] {
      // The short retry makes a missing or empty directory be listed again soon; the capture
      // requires that none of this is logged.
      Following f(directory, got, {.searchRetry = 20ms});
      if (!exists) {
        ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
      }
      append(directory + "/anything", "");
      ASSERT_TRUE(f.opened(1));
      append(directory + "/anything", "found\n");
      ASSERT_TRUE(waitUntil([&] { return got.has("found"); }));
    });
    EXPECT_EQ(messages, "");
  }
}

TEST_F(LogFollower, WatcherOverflowIsLoggedAndWatchingGoesOn) {
  // The per-instance limit on queued inotify events; the loop below needs it to overrun the queue.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  ASSERT_TRUE(limitFile >> limit);
  append(logFile(1), "");
  const std::string messages = test_support::captureStderr([&] {
    Following f(log, lines);
    ASSERT_TRUE(f.opened(1));
    lines.hold(true);
    append(logFile(1), "hold\n");
    ASSERT_TRUE(waitUntil([&] { return lines.blocked(); }));
    // More directory events than the kernel queues while the follower is
    // held by its consumer.
    append(log + "/a", "");
    // Each rename in the watched directory queues a moved-from and a moved-to event; for a limit
    // of 16384 the loop makes 8194 rounds of two renames, 32776 events.
    for (int i = 0; i <= limit / 2 + 1; ++i) {
      ASSERT_EQ(::rename((log + "/a").c_str(), (log + "/b").c_str()), 0);
      ASSERT_EQ(::rename((log + "/b").c_str(), (log + "/a").c_str()), 0);
    }
    lines.hold(false);
    ASSERT_TRUE(sees("hold"));
    append(logFile(2), "");
    ASSERT_TRUE(f.opened(2));
    append(logFile(2), "after the overflow\n");
    ASSERT_TRUE(sees("after the overflow"));
  });
  // Exactly one stderr line, the overflow error, however many events were lost.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  EXPECT_NE(messages.find(" error: inotify event queue overflow, events were lost\n"),
            std::string::npos)
      << messages;
}

// The counters behind the real follower, with a read block far shorter than
// the texts, so that lines come in many pieces.
class CountingPieces : public ayuda::AyudaLogConsumer {
 public:
  explicit CountingPieces(const std::vector<Metric>& rules) : counter(rules) {}
  void take(const ayuda::AyudaLogMessage& message) override {
    // Counts only pieces that do not end a line, so a test can tell that unfinished text was
    // handed over.
    if (!message.lineEnds) pieces.fetch_add(1);
    counter.take(message);
  }
  void lineAbandoned() override { counter.lineAbandoned(); }

  ayuda::AyudaErrorCounter counter;
  std::atomic<int> pieces{0};
};

TEST_F(LogFollower, LongLinesAreCountedAcrossReadBlocks) {
  const std::string browser = "OpenSplash.GUI.Controls.LinuxWebBrowser";
  const std::string startup = "OpenSplash.ServiceStack.Client - Running OpenSplash";
  metrics::Registry registry;
  const std::vector<Metric> rules = ayuda::setup(registry);
  CountingPieces consumer(rules);
  const std::string file = logFile(1);
  append(file, "");
  Following f(log, consumer, {.readBlockBytes = 16});
  ASSERT_TRUE(f.opened(1));

  std::string text;
  // Sixteen lines with 0 to 15 leading dots put the match at each offset within a 16-byte block.
  for (size_t shift = 0; shift < 16; ++shift) text += std::string(shift, '.') + browser + "\n";
  // A line of over 2000 bytes with two startup texts and one browser text adds one to each rule,
  // so rule 0 reaches 17 and rule 1 reaches 1.
  text += std::string(1000, 'x') + startup + browser + startup + std::string(1000, 'y') + "\n";
  // Wrong case and a changed separator: neither matches, but the line is counted, making 18.
  text += "opensplash.gui.controls.linuxwebbrowser OpenSplashXGUI.Controls.LinuxWebBrowser\n";
  append(file, text);
  // A long line held back until its line feed comes.
  append(file, startup);
  ASSERT_TRUE(waitUntil([&] { return consumer.counter.linesCounted() == 18; }));
  EXPECT_EQ(rules[0].Collector.value(), 17);
  EXPECT_EQ(rules[1].Collector.value(), 1);
  append(file, "\n");
  ASSERT_TRUE(waitUntil([&] { return consumer.counter.linesCounted() == 19; }));
  EXPECT_EQ(rules[1].Collector.value(), 2);

  // 32 bytes: two whole blocks handed over, the text's end still missing.
  const std::string unfinished = "xxxOpenSplash.GUI.Controls.Linux";
  int pieces = consumer.pieces.load();
  append(file, unfinished);
  ASSERT_TRUE(waitUntil([&] { return consumer.pieces.load() == pieces + 2; }));
  // Truncated: the unfinished line must not lend its start to the next.
  rewrite(file, "WebBrowser\n");
  ASSERT_TRUE(waitUntil([&] { return consumer.counter.linesCounted() == 20; }));
  pieces = consumer.pieces.load();
  append(file, unfinished);
  ASSERT_TRUE(waitUntil([&] { return consumer.pieces.load() == pieces + 2; }));
  // Switched: likewise.
  append(logFile(2), "");
  ASSERT_TRUE(f.opened(2));
  append(logFile(2), "WebBrowser\n");
  ASSERT_TRUE(waitUntil([&] { return consumer.counter.linesCounted() == 21; }));
  // "WebBrowser" on its own matches nothing, so neither unfinished start was joined to it.
  EXPECT_EQ(rules[0].Collector.value(), 17);
  EXPECT_EQ(rules[1].Collector.value(), 2);
}

}  // namespace
