#pragma once

// Fixtures for the content checks: temporary trees, SQLite files built
// through the C API, and reading series back out of a registry.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metrics/registry.h"

namespace fixtures {

// A directory under /tmp that everybody may search, so that a child running
// as "nobody" can walk it; removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ayuda-db-test.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    // Restore search rights taken away by a test, then remove.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void makeDir(const std::string& path) { std::filesystem::create_directories(path); }

inline void makeFile(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "content";
}

inline void makeSymlink(const std::string& target, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(target, path);
}

// Sets a path's modification time without following a symbolic link.
inline void setModTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

inline void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "fixture SQL failed: %s: %s\n", sql.c_str(), message);
    std::abort();
  }
}

// A read-write connection for building fixtures and holding locks.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      std::abort();
  }
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql) { fixtures::exec(db_, sql); }

  // Inserts one design; a missing value is stored as NULL.
  void addDesign(const std::optional<std::string>& urn, const std::optional<std::string>& folder) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO CoreDesigns (urn, ExternalAdditionalFilesFolderName) "
                       "VALUES (?, ?)",
                       -1, &stmt, nullptr);
    const std::optional<std::string>* values[] = {&urn, &folder};
    for (int i = 0; i < 2; ++i) {
      if (*values[i])
        sqlite3_bind_text(stmt, i + 1, (*values[i])->data(), static_cast<int>((*values[i])->size()),
                          SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(stmt, i + 1);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

inline const char* kCreateDesigns =
    "CREATE TABLE CoreDesigns (id INTEGER PRIMARY KEY, urn TEXT, "
    "ExternalAdditionalFilesFolderName TEXT)";

// Series of one family as label value -> value (families with one label).
inline std::map<std::string, double> seriesOf(const metrics::Registry& registry,
                                              const std::string& family) {
  std::map<std::string, double> out;
  for (const auto& f : registry.snapshot()) {
    if (f.name != family) continue;
    for (const auto& s : f.series) out[s.labels.empty() ? "" : s.labels[0].value] = s.value;
  }
  return out;
}

}  // namespace fixtures
