#pragma once
// A thin hold on SQLite: one connection, statements prepared once and kept, failures as
// exceptions with SQLite's own words. A connection belongs to one thread at a time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace bm::core {

struct SqliteError : std::runtime_error {
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
};

// A prepared statement in use: bind, step through the rows, read columns (from 0). A kept
// statement is reset and its bindings cleared when this goes, so the connection can hand it out
// again; an `owned` one (made while the kept one was busy) is finalised.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), owned_(other.owned_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters from 1, as SQLite counts them. Texts are copied.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t number);
  Statement& bind(int index, int number) { return bind(index, static_cast<std::int64_t>(number)); }
  Statement& bind(int index, bool flag) { return bind(index, static_cast<std::int64_t>(flag)); }
  Statement& bind(int index, double number);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& text);
  // Bytes kept as they are (a BLOB), copied.
  Statement& bindBytes(int index, std::string_view bytes);

  // True while there is a row to read.
  bool step();
  // Runs a statement that answers no row.
  void run();

  bool isNull(int column) const;
  std::string_view text(int column) const;  // valid until the next step
  std::string_view bytes(int column) const;  // a BLOB's; valid until the next step
  std::optional<std::string> optionalText(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;

 private:
  sqlite3_stmt* stmt_;
  bool owned_;
};

class Db {
 public:
  // Opens the database file, creating it unless read-only; a read-only connection never writes.
  Db(const std::filesystem::path& file, bool readOnly);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // The statement for `sql`, prepared on first use and kept for the connection's life (a second
  // one while the kept one is still stepping).
  Statement statement(std::string_view sql);
  // Deletes all but the `count` newest rows (by rowid) of `table`.
  void keepNewest(std::string_view table, std::size_t count);
  std::int64_t lastInsertRowid() const;
  int changes() const;
  bool inTransaction() const;
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// SQLite's message for a failure code of this connection, as an exception.
[[noreturn]] void throwSqlite(sqlite3* db, int code);

}  // namespace bm::core
