/*
 * Wraps an SQLite connection and its prepared statements in owning, movable C++ objects with
 * util::Error results. Database opens a connection and prepares Statements that keep its raw
 * handle without owning it. A Statement is bound, stepped row by row and read by column, and Run
 * or Reset makes it reusable. FirstRow, QueryInt and QueryText run one-row queries. Statements
 * should be destroyed before their Database, since sqlite3_close refuses to close a connection
 * that still has statements.
 */
#include "cmd/brimfolio-control/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "util/format.h"

namespace controlserver::sqlite {

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

// The statement held before the move is finalized first, and finalizing a null handle does
// nothing.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, int64_t value) {
  // Indexes are 1-based, as in SQLite. Bind results are not checked, so a bad index shows up only
  // when the statement runs.
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before Step.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

// Returns true with a row ready to read, false when done, or an error.
util::Result<bool> Statement::Step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default: {
      // The message is read before the reset, which could otherwise change it.
      util::Error err = util::Errorf("%s", sqlite3_errmsg(db_));
      sqlite3_reset(stmt_);
      return err;
    }
  }
}

// Steps through every row while ignoring them, then Reset clears the bindings so the statement is
// ready to bind again.
util::Error Statement::Run() {
  util::Error err = ForEachRow([] { return util::Error(); });
  Reset();
  return err;
}

// Reset alone keeps the bindings, and clearing them makes unbound parameters NULL on the next run.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

// A NULL column reads as an empty string. The byte count keeps text with embedded NUL bytes whole.
std::string Statement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

util::Result<Database> Database::Open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking for this connection, so the connection must not be used
  // from two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle carrying the message, and it is closed here. With no
    // handle, only the code's text is available.
    util::Error err = util::Errorf("%s", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  // Extended result codes turn on the finer codes, not just their primary ones.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close(db_); }

util::Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // A statement whose SQL is empty or only a comment prepares with success and a null handle.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return LastError("");
  }
  return Statement(db_, stmt);
}

// sqlite3_exec runs every statement in `sql`, separated by semicolons, and discards their rows.
util::Error Database::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return LastError("");
  return {};
}

// Returns the statement stepped onto its first row, and no rows is an error. For example,
// QueryInt("SELECT count(*) FROM t") reads column 0 of that row.
util::Result<Statement> Database::FirstRow(const char* sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return util::Errorf("%s: no result", sql);
  return std::move(*stmt);
}

util::Result<int64_t> Database::QueryInt(const char* sql) {
  auto row = FirstRow(sql);
  if (!row) return row.error();
  return row->Int(0);
}

util::Result<std::string> Database::QueryText(const char* sql) {
  auto row = FirstRow(sql);
  if (!row) return row.error();
  return row->Text(0);
}

util::Error Database::LastError(std::string_view what) const {
  if (what.empty()) return util::Errorf("%s", sqlite3_errmsg(db_));
  return util::Errorf("%s: %s", what, sqlite3_errmsg(db_));
}

}  // namespace controlserver::sqlite
