// watchDB's pass against real SQLite files and a real download directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "ayuda/db/ayuda-db.h"
#include "common/logger.h"
#include "common/unique_fd.h"
#include "fixtures.h"
#include "support/exposition.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

using namespace ayuda;

namespace {

using fixtures::Database;
using fixtures::Design;
using fixtures::kCreateDesigns;
using fixtures::makeDesigns;
using test_support::captureStderr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Whether text begins with "YYYY/MM/DD HH:MM:SS ayuda-db.cpp:N: "; the
// message after it goes to *message.
bool splitLogLine(std::string_view text, std::string_view* message) {
  constexpr std::string_view stamp = "0000/00/00 00:00:00 ayuda-db.cpp:";
  if (text.size() < stamp.size()) return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (stamp[i] == '0' ? !digit : text[i] != stamp[i]) return false;
  }
  size_t at = stamp.size();
  const size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == digits || text.substr(at, 2) != ": ") return false;
  *message = text.substr(at + 2);
  return true;
}

// The messages of log lines written by ayuda-db.cpp; any other text fails.
std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view message;
    if (!splitLogLine(line, &message)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    messages.emplace_back(message);
  }
  if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "no line end: " << text;
  return messages;
}

// The descriptors of this process that name path, as /proc shows them (an
// unlinked file's name ends in " (deleted)").
std::vector<std::string> descriptorsNaming(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(path)) names.push_back(target);
  }
  return names;
}

class DesignsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::useFullFormat();
    fixtures::makeDir(download);
  }

  // One pass with a fresh handle unless one is given; stderr captured.
  std::optional<DesignCounts> pass(ContentDatabase& db) {
    std::optional<DesignCounts> counts;
    stderrText = captureStderr([&] {
      if (Expected<DesignCounts> got = checkDesigns(db, metrics, download)) counts = *got;
    });
    return counts;
  }
  std::optional<DesignCounts> pass() {
    ContentDatabase db(dbPath);
    return pass(db);
  }

  std::map<std::string, double> scheduled() {
    return test_support::seriesValues(registry, "dmp_ayuda_scheduled_designs");
  }

  test_support::TempDir dir;
  std::string download = dir / "local";
  std::string dbPath = dir / "cache.db";
  metrics::Registry registry;
  monitorAyudaDBMetrics metrics = setupDB(registry);
  std::string stderrText;
};

constexpr std::nullopt_t null = std::nullopt;

struct DesignCase {
  const char* what;
  std::vector<Design> rows;
  int64_t designs, ftpDesigns, missing;
};

TEST_F(DesignsTest, CountsDesignsAndMissingPaths) {
  // The download directory and a sibling outside it.
  fixtures::makeFile(download + "/present");
  fixtures::makeDir(download + "/folder");
  fixtures::makeFile(download + "/b");
  fixtures::makeSymlink("nowhere", download + "/dangling");
  fixtures::makeSymlink("present", download + "/good-link");
  fixtures::makeFile(dir / "outside");

  const std::vector<DesignCase> cases = {
      {"content present, no folder", {{"present", null}}, 1, 0, 0},
      {"content absent, no folder", {{"absent", null}}, 1, 0, 1},
      {"content and folder present", {{"present", "folder"}}, 1, 1, 0},
      {"content and folder absent count twice", {{"absent", "gone"}}, 1, 1, 2},
      {"folder absent only", {{"present", "gone"}}, 1, 1, 1},
      {"empty folder name is the download directory", {{"present", ""}}, 1, 1, 0},
      {"empty urn is the download directory", {{"", null}}, 1, 0, 0},
      {"a/../b is b", {{"a/../b", null}}, 1, 0, 0},
      {"dot elements and slashes", {{"./folder//.", "x/y/../../folder/"}}, 1, 1, 0},
      {"absolute urn stays below", {{"/present", null}}, 1, 0, 0},
      {"absolute urn not looked up at the root", {{"/tmp", null}}, 1, 0, 1},
      {".. reaches outside", {{"../outside", null}}, 1, 0, 0},
      {"dangling symbolic link is missing", {{"dangling", null}}, 1, 0, 1},
      {"symbolic link is followed", {{"good-link", null}}, 1, 0, 0},
      {"file where a directory is expected", {{"present/x", null}}, 1, 0, 1},
      {"NUL inside the name", {{std::string("present\0x", 9), null}}, 1, 0, 1},
      {"several rows add up",
       {{"present", null}, {"absent", "folder"}, {"b", "gone"}, {"x", "y"}},
       4,
       3,
       4},
  };
  for (const DesignCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dbPath);
    makeDesigns(dbPath, c.rows);
    const std::optional<DesignCounts> counts = pass();
    ASSERT_TRUE(counts.has_value()) << stderrText;
    EXPECT_EQ(counts->designs, c.designs);
    EXPECT_EQ(counts->ftpDesigns, c.ftpDesigns);
    EXPECT_EQ(counts->missing, c.missing);
    EXPECT_EQ(metrics.missingFiles.value(), static_cast<double>(c.missing));
    EXPECT_EQ(scheduled(),
              (std::map<std::string, double>{{"ftp", c.ftpDesigns}, {"standard", c.designs}}));
    EXPECT_EQ(stderrText, "");
  }
}

TEST_F(DesignsTest, EmptyTableSetsZeros) {
  metrics.missingFiles.set(5);
  makeDesigns(dbPath, {});
  ASSERT_TRUE(pass().has_value()) << stderrText;
  EXPECT_EQ(metrics.missingFiles.value(), 0);
  EXPECT_EQ(scheduled(), (std::map<std::string, double>{{"ftp", 0}, {"standard", 0}}));
}

struct FailureCase {
  const char* what;
  std::vector<std::string> setupSql;  // empty: no file at all
  const char* sqliteText;
};

TEST_F(DesignsTest, FailedQueryIsLoggedAndChangesNothing) {
  const std::vector<FailureCase> cases = {
      {"no file", {}, "unable to open database file"},
      {"empty file", {"PRAGMA user_version=0"}, "no such table: CoreDesigns"},
      {"other table", {"CREATE TABLE Designs (urn TEXT)"}, "no such table: CoreDesigns"},
      {"column absent", {"CREATE TABLE CoreDesigns (urn TEXT)"}, "no such column"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dbPath);
    if (!c.setupSql.empty()) {
      Database db(dbPath);
      for (const std::string& sql : c.setupSql) db.exec(sql);
    }
    metrics.missingFiles.set(7);
    ContentDatabase db(dbPath);
    EXPECT_FALSE(pass(db).has_value());
    const std::vector<std::string> messages = logMessages(stderrText);
    ASSERT_EQ(messages.size(), 2u) << stderrText;
    EXPECT_THAT(messages[0], HasSubstr(c.sqliteText));
    EXPECT_EQ(messages[1], "Failed to query Ayuda DB");
    EXPECT_EQ(metrics.missingFiles.value(), 7);
    EXPECT_TRUE(scheduled().empty());
    EXPECT_THAT(descriptorsNaming(dbPath), IsEmpty());
  }
  // Opening read-only must never create the file.
  std::filesystem::remove(dbPath);
  pass();
  EXPECT_FALSE(std::filesystem::exists(dbPath));
}

TEST_F(DesignsTest, OpenFailureNamesTheDatabase) {
  pass();
  EXPECT_THAT(logMessages(stderrText),
              ElementsAre("open file:" + dbPath + "?mode=ro: unable to open database file",
                          "Failed to query Ayuda DB"));
}

// SQLite would open a FIFO and block the loop for ever: it is refused as a
// failed query, and once a database takes its place the next pass reads it.
TEST_F(DesignsTest, AFifoIsAFailedQueryUntilADatabaseReplacesIt) {
  ASSERT_EQ(::mkfifo(dbPath.c_str(), 0600), 0);
  metrics.missingFiles.set(7);
  ContentDatabase db(dbPath);
  EXPECT_FALSE(pass(db).has_value());
  EXPECT_THAT(logMessages(stderrText),
              ElementsAre("open file:" + dbPath + "?mode=ro: Invalid argument",
                          "Failed to query Ayuda DB"));
  EXPECT_EQ(metrics.missingFiles.value(), 7);
  EXPECT_TRUE(scheduled().empty());
  std::filesystem::remove(dbPath);
  makeDesigns(dbPath, {{"absent", null}});
  const std::optional<DesignCounts> counts = pass(db);
  ASSERT_TRUE(counts.has_value()) << stderrText;
  EXPECT_EQ(counts->missing, 1);
}

// A damaged page in the middle of the table: the query is accepted, the
// stepping breaks off. The rows read until then must not be published.
TEST_F(DesignsTest, ErrorWhileSteppingIsAFailedQuery) {
  {
    Database db(dbPath);
    db.exec("PRAGMA page_size=1024");
    db.exec(kCreateDesigns);
    db.exec("BEGIN");
    for (int i = 0; i < 2000; ++i) db.addDesign("design-" + std::to_string(i), null);
    db.exec("COMMIT");
  }
  const auto size = std::filesystem::file_size(dbPath);
  {
    std::fstream f(dbPath, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 1024));
    const std::string garbage(1024, '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  metrics.missingFiles.set(7);
  EXPECT_FALSE(pass().has_value());
  const std::vector<std::string> messages = logMessages(stderrText);
  ASSERT_EQ(messages.size(), 2u) << stderrText;
  EXPECT_THAT(messages[0], HasSubstr("reading rows: database disk image is malformed"));
  EXPECT_EQ(messages[1], "Failed to query Ayuda DB");
  EXPECT_EQ(metrics.missingFiles.value(), 7);
  EXPECT_TRUE(scheduled().empty());
}

TEST_F(DesignsTest, NullUrnEndsTheProcess) {
  makeDesigns(dbPath, {{"first", "folder"}, {null, "folder"}});
  ContentDatabase db(dbPath);
  EXPECT_EXIT(checkDesigns(db, metrics, download), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ayuda-db\\.cpp:[0-9]+: "
              "reading a row of CoreDesigns: urn is NULL, not text\n$");
}

TEST_F(DesignsTest, OpensTheFileOnceItAppears) {
  ContentDatabase db(dbPath);
  EXPECT_FALSE(pass(db).has_value());
  makeDesigns(dbPath, {{"absent", null}});
  const std::optional<DesignCounts> counts = pass(db);
  ASSERT_TRUE(counts.has_value()) << stderrText;
  EXPECT_EQ(counts->missing, 1);
  EXPECT_THAT(descriptorsNaming(dbPath), ElementsAre(dbPath));
}

TEST_F(DesignsTest, KeepsItsConnectionWhileThePathNamesTheSameFile) {
  makeDesigns(dbPath, {{"absent", null}});
  ContentDatabase db(dbPath);
  EXPECT_THAT(descriptorsNaming(dbPath), IsEmpty());  // the handle alone opens nothing
  ASSERT_TRUE(pass(db).has_value()) << stderrText;
  // Written in place, as the player does between replacements.
  Database(dbPath).addDesign("present", null);
  const UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(opens.get(), dbPath.c_str(), IN_OPEN), 0);
  const std::optional<DesignCounts> counts = pass(db);
  ASSERT_TRUE(counts.has_value()) << stderrText;
  EXPECT_EQ(counts->designs, 2);
  char events[4096];
  EXPECT_EQ(::read(opens.get(), events, sizeof events), -1) << "the file was opened again";
  EXPECT_EQ(errno, EAGAIN);
}

// The player writes a new database beside the old one and renames it over
// it: the next pass reads the new one and lets go of the old.
TEST_F(DesignsTest, ReadsADatabaseRenamedOverTheOldOneAtTheNextPass) {
  makeDesigns(dbPath, {{"absent", null}});
  ContentDatabase db(dbPath);
  ASSERT_TRUE(pass(db).has_value()) << stderrText;
  EXPECT_THAT(descriptorsNaming(dbPath), ElementsAre(dbPath));
  makeDesigns(dbPath + ".new", {{"absent", null}, {"present", "folder"}, {"", null}});
  ASSERT_EQ(::rename((dbPath + ".new").c_str(), dbPath.c_str()), 0);
  const std::optional<DesignCounts> counts = pass(db);
  ASSERT_TRUE(counts.has_value()) << stderrText;
  EXPECT_EQ(counts->designs, 3);
  EXPECT_EQ(scheduled(), (std::map<std::string, double>{{"ftp", 1}, {"standard", 3}}));
  EXPECT_THAT(descriptorsNaming(dbPath), ElementsAre(dbPath));
}

// A database removed after a pass fails the next pass as a missing one does,
// and is read again once it is back.
TEST_F(DesignsTest, RemovedDatabaseFailsLikeAMissingOne) {
  makeDesigns(dbPath, {{"absent", null}});
  ContentDatabase db(dbPath);
  ASSERT_TRUE(pass(db).has_value()) << stderrText;
  std::filesystem::remove(dbPath);
  EXPECT_FALSE(pass(db).has_value());
  EXPECT_THAT(logMessages(stderrText),
              ElementsAre("open file:" + dbPath + "?mode=ro: unable to open database file",
                          "Failed to query Ayuda DB"));
  EXPECT_THAT(descriptorsNaming(dbPath), IsEmpty());
  EXPECT_EQ(scheduled()["standard"], 1);
  makeDesigns(dbPath, {{"absent", null}, {"present", null}});
  ASSERT_TRUE(pass(db).has_value()) << stderrText;
  EXPECT_EQ(scheduled()["standard"], 2);
}

// Another connection holds an exclusive lock beyond the busy timeout.
TEST_F(DesignsTest, LockedDatabaseFailsAfterTheBusyTimeoutThenRecovers) {
  Database writer(dbPath);
  writer.exec(kCreateDesigns);
  writer.addDesign("absent", null);
  writer.exec("BEGIN EXCLUSIVE");
  ContentDatabase db(dbPath);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pass(db).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  const std::vector<std::string> messages = logMessages(stderrText);
  ASSERT_EQ(messages.size(), 2u) << stderrText;
  EXPECT_THAT(messages[0], HasSubstr("database is locked"));
  EXPECT_EQ(messages[1], "Failed to query Ayuda DB");
  EXPECT_TRUE(scheduled().empty());

  writer.exec("COMMIT");
  ASSERT_TRUE(pass(db).has_value()) << stderrText;
  EXPECT_EQ(metrics.missingFiles.value(), 1);
}

TEST(DatabaseUri, EscapesWhatUrisReserve) {
  EXPECT_EQ(databaseUri(AyudaDbPaths{}.database),
            "file:/opt/ayuda/splashplayer/lib/cache/cache.db?mode=ro");
  EXPECT_EQ(databaseUri("/a?b#c%d"), "file:/a%3Fb%23c%25d?mode=ro");
}

TEST_F(DesignsTest, OpensAFileWhoseNameNeedsEscaping) {
  dbPath = dir / "odd?name#1%.db";
  makeDesigns(dbPath, {{"", null}});
  ASSERT_TRUE(pass().has_value()) << stderrText;
  EXPECT_EQ(scheduled()["standard"], 1);
}

TEST(SetupDB, OnlyTheGaugeWithoutLabelsHasASeriesFromTheStart) {
  metrics::Registry registry;
  setupDB(registry);
  EXPECT_EQ(test_support::allSeries(registry),
            (std::map<std::string, double>{{"dmp_ayuda_undownloaded_designs{}", 0}}));
}

}  // namespace
