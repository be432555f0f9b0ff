#pragma once

// Fixtures for the content checks: trees with set modification times and
// SQLite files built through the C API.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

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

// A design's urn and folder; a missing value is stored as NULL.
using Design = std::pair<std::optional<std::string>, std::optional<std::string>>;

// A content database at path holding the designs, closed again.
inline void makeDesigns(const std::string& path, const std::vector<Design>& designs) {
  Database db(path);
  db.exec(kCreateDesigns);
  for (const auto& [urn, folder] : designs) db.addDesign(urn, folder);
}

}  // namespace fixtures
