#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

// A thin owner of SQLite's C handles. Failures come back as SQLite's own
// error text; nothing here throws.
namespace sqlite {

class Statement;

class Connection {
 public:
  // Opens with the given sqlite3_open_v2 flags.
  static Expected<Connection> open(const std::string& filename, int flags);

  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Expected<void> setBusyTimeout(int milliseconds);

  // Runs SQL whose result rows, if any, are of no interest (PRAGMAs).
  Expected<void> exec(const char* sql);

  Expected<Statement> prepare(std::string_view sql);

  std::string errorText() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  enum class Step { Row, Done };
  Expected<Step> step();

  // The column of the current row as text, none for NULL; other types are
  // converted by SQLite. The view lasts until the next step. Fails only when
  // the conversion runs out of memory.
  Expected<std::optional<std::string_view>> text(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

}  // namespace sqlite
