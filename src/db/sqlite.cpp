/*
 * Wraps SQLite handles in owning objects and turns failing result codes into Error values. A
 * Connection compiles SQL into a Statement, which binds, steps and reads through the handle it
 * holds; on destruction the handle is finalized or goes back to the connection's cache. The cache
 * keeps idle and lent handles in two lists and moves them between the two. Cached statements and
 * transactions hold raw pointers to their Connection or its cache, so it must outlive them and
 * must not be moved while they are in use.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include "base/utf8.h"

namespace quilm::db {

// The header spells the flags as plain numbers because it does not include sqlite3.h; this ties
// them to the library's own constants at compile time.
static_assert(kDefaultOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                    SQLITE_OPEN_NOMUTEX));
static_assert(kDefaultOpenFlags == 0x8046);

namespace {

Error usage_error(std::string message) { return Error{Error::Kind::Usage, 0, std::move(message)}; }

Error conversion_error(std::string message) { return Error{Error::Kind::Conversion, 0, std::move(message)}; }

// Prefers the connection's own message, which names the table, constraint or token involved, and
// falls back to the generic text for `rc` when there is no connection or it records no error. Call
// it before any further SQLite call on the connection, which may replace that message.
Error sqlite_error(sqlite3* db, int rc) {
  std::string message;
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  return Error{Error::Kind::Sqlite, rc, std::move(message)};
}

ColumnType to_column_type(int t) {
  switch (t) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

}  // namespace

bool Error::busy() const {
  // An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517 (0x205),
  // and 0x205 & 0xFF gives 5, SQLITE_BUSY.
  const int primary = code & 0xFF;
  return kind == Kind::Sqlite && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Null";
}

// ---- Statement ----

Statement::~Statement() { release(); }

// Nulling the source makes its destructor's release() return at once, so the handle is given up
// exactly once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), home_(std::exchange(other.home_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

// `home_` decides who gets the handle: the lending cache, or sqlite3_finalize when there is none.
// Both members are nulled afterwards, so a second call does nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    home_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_ = nullptr;
}

// The view points into memory owned by the prepared statement, so copy it if it must outlive the
// handle.
std::string_view Statement::sql() const {
  const char* text = stmt_ != nullptr ? sqlite3_sql(stmt_) : nullptr;
  return text != nullptr ? std::string_view(text) : std::string_view();
}

Error Statement::last_error(int rc) const { return sqlite_error(sqlite3_db_handle(stmt_), rc); }

Status Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Status Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Status Statement::bind_text(int index, std::string_view value) {
  // A zero-length view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
  // away before the statement is stepped.
  const int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // An empty span may carry a null pointer, which sqlite3_bind_blob64 would store as NULL; a
  // zero-length zeroblob keeps the value a BLOB.
  const int rc = value.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                               : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// Sets every parameter back to NULL, which a reset alone does not do.
Status Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::check_parameter_count(int given) const {
  // SQLite reports the largest parameter number, not how many times parameters appear: "VALUES
  // (?1, ?1, ?3)" needs 3 arguments.
  const int needed = parameter_count();
  if (given != needed) {
    return std::unexpected(usage_error("Wrong number of parameters passed to query. Got " + std::to_string(given) +
                                       ", needed " + std::to_string(needed)));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Everything but a row or the end is an error, a lock held by another connection included;
  // callers can tell that case by Error::busy().
  return std::unexpected(last_error(rc));
}

// sqlite3_reset's result is ignored because it only repeats the failure of the last step, which
// step() has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

// The count belongs to the connection and is set by INSERT, UPDATE and DELETE only; after another
// kind of statement it is still that of the earlier change.
std::int64_t Statement::connection_changes() const { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string(name) : std::string();
}

ColumnType Statement::column_type(int index) const { return to_column_type(sqlite3_column_type(stmt_, index)); }

Result<void> Statement::check_index(int index) const {
  // sqlite3_data_count is 0 when no row is current, so reads before the first step or after the
  // last one are refused here too, which the column count would let through.
  if (index < 0 || index >= sqlite3_data_count(stmt_)) {
    return std::unexpected(conversion_error("Invalid column index: " + std::to_string(index)));
  }
  return {};
}

Error Statement::invalid_type(int index) const {
  return conversion_error("Invalid column type " + std::string(column_type_name(column_type(index))) +
                          " at index: " + std::to_string(index) + ", name: " + column_name(index));
}

Error Statement::out_of_range(std::int64_t value, int index) const {
  return conversion_error("Integer " + std::to_string(value) + " out of range at index " + std::to_string(index));
}

Result<std::int64_t> Statement::read_int64(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  // The stored type is tested before the value is fetched, because SQLite's column functions
  // convert silently: the text '12' would otherwise come back as the number 12.
  if (column_type(index) != ColumnType::Integer) return std::unexpected(invalid_type(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::read_double(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  const ColumnType t = column_type(index);
  if (t == ColumnType::Real) return sqlite3_column_double(stmt_, index);
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return std::unexpected(invalid_type(index));
}

Result<std::string> Statement::read_text(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  if (column_type(index) != ColumnType::Text) return std::unexpected(invalid_type(index));
  // Fetch the text first and the size second, so the byte count is that of the UTF-8 form.
  // Building the string from that size keeps any embedded NUL.
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string();
  // SQLite stores text without checking its encoding, so invalid bytes can come back from a row.
  if (!base::is_utf8(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)))) {
    return std::unexpected(
        conversion_error("Invalid UTF-8 text at index: " + std::to_string(index) + ", name: " + column_name(index)));
  }
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Result<Blob> Statement::read_blob(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  if (column_type(index) != ColumnType::Blob) return std::unexpected(invalid_type(index));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // For a zero-length BLOB SQLite returns a null pointer.
  if (data == nullptr || size <= 0) return Blob{};
  return Blob(data, data + size);
}

// ---- StatementCache ----

StatementCache::~StatementCache() { clear(); }

// Finalizes idle statements only. Lent ones still belong to a live Statement, which gives them up
// itself.
void StatementCache::clear() {
  for (auto& entry : entries_) sqlite3_finalize(entry.second);
  entries_.clear();
}

void StatementCache::set_capacity(std::size_t capacity) {
  capacity_ = capacity;
  // The list runs from most to least recently returned, so eviction takes from the back. Only idle
  // statements count towards the capacity; lent ones do not.
  while (entries_.size() > capacity_) {
    sqlite3_finalize(entries_.back().second);
    entries_.pop_back();
  }
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The match is on the exact text, so a difference in spacing or letter case is another entry.
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      // Moving the node to `lent_` hides it from further lookups. A second request for the same
      // SQL while this one is in use finds nothing and prepares its own handle, so two users never
      // share one cursor.
      lent_.splice(lent_.begin(), entries_, it);
      return stmt;
    }
  }
  return nullptr;
}

void StatementCache::lend(std::string_view sql, sqlite3_stmt* stmt) { lent_.emplace_front(std::string(sql), stmt); }

// Overwrites both lists without finalizing what they held, so this cache must be empty beforehand:
// the move constructor starts with a fresh one and the move assignment calls close() first.
void StatementCache::take_over(StatementCache& other) noexcept {
  capacity_ = other.capacity_;
  entries_ = std::exchange(other.entries_, {});
  lent_ = std::exchange(other.lent_, {});
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
  // Resetting ends any unfinished read, and clearing the bindings drops the old values, so the
  // next borrower starts from a fresh state.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // Searched by handle, not by SQL text, since several lent entries may share the same text.
  auto it = lent_.begin();
  while (it != lent_.end() && it->second != stmt) ++it;
  // A handle that is not on the lent list, or a cache of capacity 0, means nothing can be kept, so
  // the statement is finalized at once.
  if (it == lent_.end() || capacity_ == 0) {
    if (it != lent_.end()) lent_.erase(it);
    sqlite3_finalize(stmt);
    return;
  }
  entries_.splice(entries_.begin(), lent_, it);
  // Applies the limit after the insertion: with capacity 16 and 16 idle entries, this return makes
  // 17 and the one at the back is finalized.
  set_capacity(capacity_);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

// SQLite ends a transaction by itself on some errors, such as a full disk. Autocommit is then on
// again and a ROLLBACK would only fail, so it is skipped.
Transaction::~Transaction() {
  if (open_ && conn_ != nullptr && conn_->is_open() && !conn_->is_autocommit()) {
    (void)conn_->execute_batch("ROLLBACK");
  }
}

Status Transaction::commit() {
  if (!open_) return std::unexpected(usage_error("transaction is no longer open"));
  auto ok = conn_->execute_batch("COMMIT");
  // Cleared on success only, so after a busy COMMIT the caller can try again, or let the
  // destructor roll back.
  if (ok) open_ = false;
  return ok;
}

Status Transaction::rollback() {
  if (!open_) return std::unexpected(usage_error("transaction is no longer open"));
  // Cleared before the statement runs, so the destructor does not repeat a rollback that failed.
  open_ = false;
  if (conn_->is_autocommit()) return {};
  return conn_->execute_batch("ROLLBACK");
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() would end at the first NUL, and SQLite would open a different file from the one named.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(usage_error("nul byte found in provided data at position: " +
                                       std::to_string(path.find('\0'))));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    // SQLite usually hands out a handle even when the open fails, and it must still be closed. The
    // message and extended code are read first, as they live in that handle.
    if (db != nullptr) {
      error.code = sqlite3_extended_errcode(db);
      sqlite3_close_v2(db);
    }
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {
  cache_.take_over(other.cache_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_.take_over(other.cache_);
  }
  return *this;
}

void Connection::close() {
  // Cached statements go before the handle. sqlite3_close_v2 would otherwise put off the real
  // close until the last of them is finalized.
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Error Connection::error_for(int rc) const { return sqlite_error(db_, rc); }

// Compiles and runs one statement per round, with `tail` marking where the next begins. For
// "BEGIN; COMMIT;" the first round stops after "BEGIN;" and the second starts there. Statements
// that ran before a failure keep their effect unless the caller wrapped the batch in a
// transaction.
Status Connection::execute_batch(std::string_view sql) {
  const char* cur = sql.data();
  const char* end = sql.data() + sql.size();
  while (cur < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cur, static_cast<int>(end - cur), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_for(rc));
    if (stmt == nullptr) {  // only whitespace or comments were left
      break;
    }
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      // The error is captured before the finalize, while the connection still describes the failed
      // step.
      Error error = error_for(rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    sqlite3_finalize(stmt);
    // Guarantees progress: without a tail beyond `cur` the same text would be compiled again.
    if (tail == nullptr || tail <= cur) break;
    cur = tail;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_for(rc));
  if (stmt == nullptr) return std::unexpected(usage_error("The SQL text holds no statement"));
  // Owns the handle from here on, so the error return below finalizes it.
  Statement statement(stmt, nullptr);
  // Anything after the first statement must be empty of statements.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* extra_tail = nullptr;
    // Compiling the rest is how trailing text is judged. In "SELECT 1; -- note" it yields no
    // statement and passes; "SELECT 1; SELECT 2" yields one and is refused. Text that does not
    // compile is refused as well.
    const int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, &extra_tail);
    if (extra != nullptr) sqlite3_finalize(extra);
    if (rc2 != SQLITE_OK || extra != nullptr) {
      return std::unexpected(usage_error("Multiple statements provided"));
    }
  }
  return statement;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = cache_.take(sql)) return Statement(stmt, &cache_);
  auto fresh = prepare(sql);
  if (!fresh) return std::unexpected(fresh.error());
  // Taken out of `fresh` so that its destructor does not finalize the handle, which is then
  // recorded as lent; without that record give_back would finalize it instead of caching it.
  sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
  cache_.lend(sql, stmt);
  return Statement(stmt, &cache_);
}

// A deferred transaction takes no lock until its first read or write, so a busy error can come
// from a later statement. SQLite refuses BEGIN inside an open transaction, so these do not nest.
Result<Transaction> Connection::transaction() {
  if (auto ok = execute_batch("BEGIN DEFERRED"); !ok) return std::unexpected(ok.error());
  return Transaction(this);
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Zero or a negative value turns waiting off, and a locked database then fails at once.
Status Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_for(rc));
  return {};
}

Status Connection::set_extended_result_codes(bool on) {
  const int rc = sqlite3_extended_result_codes(db_, on ? 1 : 0);
  if (rc != SQLITE_OK) return std::unexpected(error_for(rc));
  return {};
}

}  // namespace quilm::db
