// A thin layer over SQLite's C interface: a connection and prepared
// statements that close themselves, and errors that carry SQLite's own text.
// Values reach SQL only through bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace controlserver::sqlite {

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL text ("?1").
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  // Runs the statement one step: true while it yields a row, false when done.
  util::Result<bool> Step();
  // Runs it to its end and makes it ready to run again.
  util::Error Run();
  // Runs it to its end, calling `row()` for each row it yields; stops at
  // the first error, SQLite's or the one `row` returns.
  template <class F>
  util::Error ForEachRow(F row) {
    for (;;) {
      auto more = Step();
      if (!more) return more.error();
      if (!*more) return {};
      if (util::Error err = row()) return err;
    }
  }
  // Makes it ready to run again with new parameters.
  void Reset();

  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens the file `path`, creating it when `create` says so.
  static util::Result<Database> Open(const std::string& path, bool create);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  util::Result<Statement> Prepare(std::string_view sql);
  // Runs SQL text of ours (never built from input), several statements at once.
  util::Error Exec(const char* sql);
  // The first column of the first row that a query of ours yields, such as
  // a pragma's value.
  util::Result<int64_t> QueryInt(const char* sql);
  util::Result<std::string> QueryText(const char* sql);

  // The connection's latest error, worded as SQLite words it.
  util::Error LastError(std::string_view what) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  // The statement, stepped to its first row.
  util::Result<Statement> FirstRow(const char* sql);
  sqlite3* db_ = nullptr;
};

}  // namespace controlserver::sqlite
