#pragma once
// A thin RAII layer over the SQLite C API: a connection, prepared statements with numbered parameters
// (?1, ?2 …), typed column reads, transactions and a per-connection cache of prepared statements.
//
// Errors carry SQLite's own message text (sqlite3_errmsg), e.g. "database is locked", or one of this
// layer's texts: "Query returned no rows" for a single-row read that finds none, and the column-read
// texts listed at `Statement::get`.
//
// Nothing here is thread-safe: the process's one connection is reached through `db_conn()`
// (db/database.h), which serialises every use.
//
// Example:
//   auto guard = db::db_conn();
//   auto st = guard->prepare_cached("SELECT value FROM app_settings WHERE key = ?1");
//   if (!st) return std::unexpected(st.error().message);
//   auto value = st->query_value<std::string>(key);   // Result<std::string>; no row: error().no_rows()

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quilm::db {

inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

struct Error {
  enum class Kind {
    Sqlite,      // SQLite reported a failure; `code` is its extended result code
    NoRows,      // a single-row read found no row; message "Query returned no rows"
    Conversion,  // a column value could not be read as the asked type
    Usage,       // wrong parameter count, several statements in one prepare, …
  };
  Kind kind = Kind::Sqlite;
  int code = 0;  // SQLite extended result code (0 for the other kinds)
  std::string message;

  bool no_rows() const { return kind == Kind::NoRows; }
  // True for SQLITE_BUSY / SQLITE_LOCKED and their extended codes.
  bool busy() const;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

enum class ColumnType { Integer, Real, Text, Blob, Null };
// "Integer", "Real", "Text", "Blob", "Null".
std::string_view column_type_name(ColumnType type);

using Blob = std::vector<std::uint8_t>;

class Connection;
class StatementCache;

// A prepared statement. Move-only; finalized on destruction, or handed back to its connection's cache
// (reset, bindings cleared) when it came from `Connection::prepare_cached`. A statement must not outlive
// its connection, nor be kept past the `db_conn()` guard it was prepared under.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // ---- parameters (1-based, as ?1 …) ----
  // Accepted values: std::nullptr_t / std::nullopt (NULL), bool (0/1), any integer of at most 64 bits
  // (unsigned 64-bit values above INT64_MAX are refused), double, text (std::string, std::string_view,
  // const char*), Blob / std::span<const std::uint8_t> (BLOB), and std::optional of any of those (NULL
  // when empty).
  template <typename T>
  Status bind(int index, const T& value);
  // Binds ?1..?N in order; fails with "Wrong number of parameters passed to query. Got {}, needed {}"
  // when N is not the statement's parameter count. Earlier bindings are cleared first.
  template <typename... Args>
  Status bind_all(const Args&... args);
  Status clear_bindings();
  int parameter_count() const;

  // ---- running ----
  // One step: true when a row is ready to be read, false when the statement has finished.
  Result<bool> step();
  // Rewinds the statement so it can run again (bindings are kept).
  void reset();

  // Binds the arguments, runs to the end (rows, if any, are skipped) and answers the number of rows
  // changed (sqlite3_changes). The statement is reset afterwards.
  template <typename... Args>
  Result<std::int64_t> execute(const Args&... args);

  // Binds the arguments, steps once and reads the first column of the first row as T; no row gives
  // Error::Kind::NoRows ("Query returned no rows"). The statement is reset afterwards.
  template <typename T, typename... Args>
  Result<T> query_value(const Args&... args);

  // Binds the arguments, steps once and answers `read(*this)` for the first row (`read` returns
  // Result<T>); no row gives "Query returned no rows". The statement is reset afterwards.
  template <typename F, typename... Args>
  auto query_row(F&& read, const Args&... args) -> std::invoke_result_t<F&, const Statement&>;

  // Binds the arguments and reads every row with `read` (returning Result<T>). Each row's own result
  // is kept, so a caller can skip rows that cannot be read; a failing step ends the list with that error
  // as the outer result. The statement is reset afterwards.
  template <typename F, typename... Args>
  auto query_all(F&& read, const Args&... args)
      -> Result<std::vector<std::invoke_result_t<F&, const Statement&>>>;

  // ---- columns of the current row (0-based) ----
  int column_count() const;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const;

  // Reads a column of the current row as T, strictly by its stored type:
  //   std::int64_t, int, std::int32_t, std::uint16_t … (any integer type) : INTEGER only; outside the
  //       type's range: "Integer {v} out of range at index {i}"
  //   bool   : INTEGER, non-zero is true
  //   double : REAL or INTEGER
  //   std::string : TEXT (valid UTF-8) only
  //   Blob   : BLOB only
  //   std::optional<X> : NULL gives nullopt, anything else is read as X
  // A value of another type (NULL included, for non-optional T) gives
  // "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {name}"; text that is not
  // UTF-8 gives "Invalid UTF-8 text at index: {i}, name: {name}"; a column number outside the row gives
  // "Invalid column index: {i}".
  template <typename T>
  Result<T> get(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }
  // The statement's SQL text as prepared.
  std::string_view sql() const;

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3_stmt* stmt, StatementCache* home) : stmt_(stmt), home_(home) {}

  // One step; a failed step leaves the statement reset.
  Result<bool> step_or_reset() {
    auto r = step();
    if (!r) reset();
    return r;
  }

  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  Status check_parameter_count(int given) const;
  Error last_error(int rc) const;
  Error invalid_type(int index) const;
  Result<void> check_index(int index) const;
  Result<std::int64_t> read_int64(int index) const;
  Result<double> read_double(int index) const;
  Result<std::string> read_text(int index) const;
  Result<Blob> read_blob(int index) const;
  Error out_of_range(std::int64_t value, int index) const;
  std::int64_t connection_changes() const;
  void release();

  template <typename T>
  struct Reader;

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;  // set for statements lent by a connection's cache
};

// Least-recently-used cache of prepared statements of one connection, keyed by SQL text.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  std::size_t capacity() const { return capacity_; }
  void set_capacity(std::size_t capacity);
  std::size_t size() const { return entries_.size(); }
  void clear();

 private:
  friend class Connection;
  friend class Statement;
  // A cached statement for `sql` (nullptr when none), now lent out under that key.
  sqlite3_stmt* take(std::string_view sql);
  // Records a freshly prepared statement as lent out under `sql`.
  void lend(std::string_view sql, sqlite3_stmt* stmt);
  void give_back(sqlite3_stmt* stmt);
  // Takes `other`'s capacity and statements (used by Connection's moves); `other` is left empty.
  void take_over(StatementCache& other) noexcept;

  std::size_t capacity_;
  std::list<std::pair<std::string, sqlite3_stmt*>> entries_;  // most recently returned first
  std::list<std::pair<std::string, sqlite3_stmt*>> lent_;     // statements in use
};

// A transaction on a connection, begun by `Connection::transaction`. Rolled back on destruction unless
// committed or rolled back before (errors of that rollback are dropped).
class Transaction {
 public:
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "COMMIT". A failed commit leaves the transaction to be rolled back on destruction.
  Status commit();
  // "ROLLBACK".
  Status rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  bool open_ = true;
};

// Open flags of the application's connection: READWRITE | CREATE | URI | NOMUTEX (0x8046).
inline constexpr int kDefaultOpenFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;

class Connection {
 public:
  // Opens `path` with `flags` (sqlite3_open_v2). Only the open itself: no pragma, no busy timeout.
  static Result<Connection> open(const std::string& path, int flags = kDefaultOpenFlags);

  Connection() = default;  // not open
  ~Connection();           // finalizes cached statements and closes
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }

  // Runs every statement of `sql` in order (rows of queries are skipped); stops at the first failure.
  Status execute_batch(std::string_view sql);

  // Prepares exactly one statement; trailing text other than whitespace, ";" or comments gives
  // "Multiple statements provided".
  Result<Statement> prepare(std::string_view sql);
  // As prepare, through the connection's statement cache: the statement goes back to the cache when
  // the returned Statement is destroyed.
  Result<Statement> prepare_cached(std::string_view sql);
  StatementCache& statement_cache() { return cache_; }

  // prepare(sql) + Statement::execute(args...): the number of rows changed.
  template <typename... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args);
  // prepare(sql) + Statement::query_value<T>(args...).
  template <typename T, typename... Args>
  Result<T> query_value(std::string_view sql, const Args&... args);
  // prepare(sql) + Statement::query_row(read, args...).
  template <typename F, typename... Args>
  auto query_row(std::string_view sql, F&& read, const Args&... args)
      -> std::invoke_result_t<F&, const Statement&>;

  // "BEGIN DEFERRED".
  Result<Transaction> transaction();

  // True outside an explicit transaction (sqlite3_get_autocommit).
  bool is_autocommit() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT/UPDATE/DELETE.
  std::int64_t changes() const;

  Status set_busy_timeout(int milliseconds);
  Status set_extended_result_codes(bool on);

  // The error SQLite holds for `rc` on this connection.
  Error error_for(int rc) const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  StatementCache cache_{16};
};

// ===================================================================================================
// Template implementation.

template <>
struct Statement::Reader<bool> {
  static Result<bool> read(const Statement& s, int i) {
    auto v = s.read_int64(i);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Statement::Reader<T> {
  static Result<T> read(const Statement& s, int i) {
    auto v = s.read_int64(i);
    if (!v) return std::unexpected(v.error());
    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long> ||
                  std::is_same_v<T, long>) {
      return static_cast<T>(*v);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (*v < 0) return std::unexpected(s.out_of_range(*v, i));
      return static_cast<T>(*v);
    } else {
      if (!std::in_range<T>(*v)) return std::unexpected(s.out_of_range(*v, i));
      return static_cast<T>(*v);
    }
  }
};

template <>
struct Statement::Reader<double> {
  static Result<double> read(const Statement& s, int i) { return s.read_double(i); }
};

template <>
struct Statement::Reader<std::string> {
  static Result<std::string> read(const Statement& s, int i) { return s.read_text(i); }
};

template <>
struct Statement::Reader<Blob> {
  static Result<Blob> read(const Statement& s, int i) { return s.read_blob(i); }
};

template <typename X>
struct Statement::Reader<std::optional<X>> {
  static Result<std::optional<X>> read(const Statement& s, int i) {
    if (auto ok = s.check_index(i); !ok) return std::unexpected(ok.error());
    if (s.column_type(i) == ColumnType::Null) return std::optional<X>{};
    auto v = Reader<X>::read(s, i);
    if (!v) return std::unexpected(v.error());
    return std::optional<X>{std::move(*v)};
  }
};

template <typename T>
Result<T> Statement::get(int index) const {
  return Reader<T>::read(*this, index);
}

template <typename T>
Status Statement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(Error{Error::Kind::Usage, 0,
                                     "Integer " + std::to_string(value) + " out of range for parameter " +
                                         std::to_string(index)});
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    // std::optional<X>
    if (!value.has_value()) return bind_null(index);
    return bind(index, *value);
  }
}

template <typename... Args>
Status Statement::bind_all(const Args&... args) {
  if (auto ok = check_parameter_count(static_cast<int>(sizeof...(Args))); !ok) return ok;
  if (auto ok = clear_bindings(); !ok) return ok;
  Status result;
  int index = 0;
  // Binds in order and stops at the first failure.
  ((result ? (result = bind(++index, args), 0) : 0), ...);
  return result;
}

template <typename... Args>
Result<std::int64_t> Statement::execute(const Args&... args) {
  if (auto ok = bind_all(args...); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto r = step_or_reset();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  reset();
  return connection_changes();
}

template <typename T, typename... Args>
Result<T> Statement::query_value(const Args&... args) {
  return query_row([](const Statement& s) { return s.get<T>(0); }, args...);
}

template <typename F, typename... Args>
auto Statement::query_row(F&& read, const Args&... args) -> std::invoke_result_t<F&, const Statement&> {
  if (auto ok = bind_all(args...); !ok) return std::unexpected(ok.error());
  auto r = step_or_reset();
  if (!r) return std::unexpected(r.error());
  if (!*r) {
    reset();
    return std::unexpected(Error{Error::Kind::NoRows, 0, std::string(kNoRowsMessage)});
  }
  auto value = read(static_cast<const Statement&>(*this));
  reset();
  return value;
}

template <typename F, typename... Args>
auto Statement::query_all(F&& read, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<F&, const Statement&>>> {
  using Row = std::invoke_result_t<F&, const Statement&>;
  if (auto ok = bind_all(args...); !ok) return std::unexpected(ok.error());
  std::vector<Row> rows;
  for (;;) {
    auto r = step_or_reset();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    rows.push_back(read(static_cast<const Statement&>(*this)));
  }
  reset();
  return rows;
}

template <typename... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->execute(args...);
}

template <typename T, typename... Args>
Result<T> Connection::query_value(std::string_view sql, const Args&... args) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->template query_value<T>(args...);
}

template <typename F, typename... Args>
auto Connection::query_row(std::string_view sql, F&& read, const Args&... args)
    -> std::invoke_result_t<F&, const Statement&> {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->query_row(std::forward<F>(read), args...);
}

}  // namespace quilm::db
