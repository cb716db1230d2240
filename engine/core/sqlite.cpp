/*
 * Wraps SQLite's C interface: Db owns one connection and a cache of prepared statements keyed by
 * SQL text, and Statement is a move-only handle lent out for one use. When a handle to a kept
 * statement goes, the statement is reset and unbound, ready for the next request with the same
 * SQL. If that SQL is asked for while the kept statement is still stepping, a fresh statement is
 * prepared and finalised when its handle goes. Every failing call becomes a SqliteError carrying
 * SQLite's code and message.
 */
#include "engine/core/sqlite.h"

#include <sqlite3.h>

namespace bm::core {

void throwSqlite(sqlite3* db, int code) {
  // The connection's message names the specific failure, so it is preferred over the generic text
  // for the code.
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(code, std::string("base de données : ") + (message ? message : sqlite3_errstr(code)));
}

namespace {
void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) throwSqlite(db, code);
}
}  // namespace

Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends any pending step, so sqlite3_stmt_busy reports it free; clearing bindings keeps one
  // use's values from carrying into the next.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_db_handle(stmt_),
        // SQLite takes a null pointer for NULL: an empty view may have one.
        sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  check(sqlite3_db_handle(stmt_), sqlite3_bind_int64(stmt_, index, number));
  return *this;
}

Statement& Statement::bind(int index, double number) {
  check(sqlite3_db_handle(stmt_), sqlite3_bind_double(stmt_, index, number));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_db_handle(stmt_), sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

// Any result other than a row or done, such as a constraint failure or a busy database, throws.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throwSqlite(sqlite3_db_handle(stmt_), rc);
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Statement& Statement::bindBytes(int index, std::string_view bytes) {
  check(sqlite3_db_handle(stmt_), sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(),
                                                      SQLITE_TRANSIENT));
  return *this;
}

std::string_view Statement::bytes(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  // SQLite returns a null pointer both for NULL and for a zero-length BLOB, so both read as an
  // empty view.
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string_view Statement::text(int column) const {
  // column_text is called before column_bytes, so the length counted is that of the UTF-8 text
  // just produced.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return std::string(text(column));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

Db::Db(const std::filesystem::path& file, bool readOnly) {
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // The path as UTF-8, which is what SQLite takes on every system.
  std::u8string name = file.u8string();
  // NOMUTEX turns off SQLite's locking for this connection, which is why a connection must be used
  // by one thread at a time.
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // sqlite3_open_v2 can hand back a handle even when it fails; it is closed here so nothing
    // leaks.
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(rc, "base de données : " + message + " (" + file.filename().string() + ")");
  }
  // Extended codes let SqliteError::code tell apart, e.g., a unique constraint failure from a
  // foreign-key one.
  sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() {
  // Kept statements are finalised before the close, so any Statement still lent out must not
  // outlive its Db.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Db::exec(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(rc, "base de données : " + message);
  }
}

Statement Db::statement(std::string_view sql) {
  auto prepare = [&](unsigned flags) {
    sqlite3_stmt* stmt = nullptr;
    check(db_, sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr));
    return stmt;
  };
  auto it = statements_.find(sql);
  if (it == statements_.end()) it = statements_.emplace(std::string(sql), prepare(SQLITE_PREPARE_PERSISTENT)).first;
  // E.g. running the same SELECT again inside a loop over its rows gets a second, owned statement
  // rather than resetting the first.
  if (sqlite3_stmt_busy(it->second)) return Statement(prepare(0), true);
  return Statement(it->second, false);
}

void Db::keepNewest(std::string_view table, std::size_t count) {
  const std::string t(table);
  // Only count is bound; the table name is put into the SQL text because SQLite cannot bind
  // identifiers, so each table gets its own kept statement.
  statement("DELETE FROM " + t + " WHERE rowid NOT IN (SELECT rowid FROM " + t + " ORDER BY rowid DESC LIMIT ?)")
      .bind(1, static_cast<std::int64_t>(count))
      .run();
}

std::int64_t Db::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
bool Db::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace bm::core
