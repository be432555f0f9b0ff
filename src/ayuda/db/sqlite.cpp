#include "ayuda/db/sqlite.h"

namespace sqlite {

Expected<Connection> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even on most failures, to carry the text.
    std::string error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Expected<void> Connection::setBusyTimeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) == SQLITE_OK) return {};
  return fail(errorText());
}

Expected<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : errorText();
  sqlite3_free(message);
  return fail(std::move(error));
}

Expected<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(errorText());
  }
  return Statement(stmt);
}

std::string Connection::errorText() const { return sqlite3_errmsg(db_); }

Statement::~Statement() { sqlite3_finalize(stmt_); }

Expected<Statement::Step> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::Row;
    case SQLITE_DONE:
      return Step::Done;
    default:
      return fail(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
  }
}

Expected<std::optional<std::string_view>> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string_view>();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) {  // the conversion to text ran out of memory
    return fail(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
  }
  return std::optional<std::string_view>(std::in_place, bytes,
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace sqlite
