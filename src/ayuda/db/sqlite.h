#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

// A thin owner of SQLite's C handles. Failures come back as SQLite's own
// error text; nothing here throws.
namespace sqlite {

class Statement;

class Connection {
 public:
  // Opens with the given sqlite3_open_v2 flags. On failure returns nothing
  // and puts SQLite's error text in *error.
  static std::optional<Connection> open(const std::string& filename, int flags, std::string* error);

  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool setBusyTimeout(int milliseconds, std::string* error);

  // Runs SQL whose result rows, if any, are of no interest (PRAGMAs).
  bool exec(const char* sql, std::string* error);

  std::optional<Statement> prepare(std::string_view sql, std::string* error);

  std::string errorText() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Statement {
 public:
  enum class Step { Row, Done, Failed };

  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // On Failed, *error holds SQLite's text for the failure.
  Step step(std::string* error);

  enum class Read { Text, Null, Failed };

  // The column of the current row as text in *out; other types are
  // converted by SQLite. The view lasts until the next step. Failed (out of
  // memory) puts SQLite's text in *error.
  Read text(int column, std::string_view* out, std::string* error) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

}  // namespace sqlite
