#include "ayuda/db/sqlite.h"

namespace sqlite {

std::optional<Connection> Connection::open(const std::string& filename, int flags,
                                           std::string* error) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even on most failures, to carry the text.
    *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::nullopt;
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

bool Connection::setBusyTimeout(int milliseconds, std::string* error) {
  if (sqlite3_busy_timeout(db_, milliseconds) == SQLITE_OK) return true;
  *error = errorText();
  return false;
}

bool Connection::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : errorText();
  sqlite3_free(message);
  return false;
}

std::optional<Statement> Connection::prepare(std::string_view sql, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    *error = errorText();
    sqlite3_finalize(stmt);
    return std::nullopt;
  }
  return Statement(stmt);
}

std::string Connection::errorText() const { return sqlite3_errmsg(db_); }

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Step Statement::step(std::string* error) {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::Row;
    case SQLITE_DONE:
      return Step::Done;
    default:
      *error = sqlite3_errmsg(sqlite3_db_handle(stmt_));
      return Step::Failed;
  }
}

Statement::Read Statement::text(int column, std::string_view* out, std::string* error) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return Read::Null;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) {  // the conversion to text ran out of memory
    *error = sqlite3_errmsg(sqlite3_db_handle(stmt_));
    return Read::Failed;
  }
  *out = std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  return Read::Text;
}

}  // namespace sqlite
