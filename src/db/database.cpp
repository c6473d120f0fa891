/*
 * Opens and upgrades the SQLite database and writes console lines and audit rows to it. init_db
 * must succeed first: it has open_db set up and migrate a connection, then publishes it in the
 * process-wide Cell. From then on db_conn lends that one connection under the cell's lock, so the
 * writers here run one at a time. Two counters in the Cell decide when an insert also deletes old
 * rows.
 */
#include "db/database.h"
#include "db/database_cell.h"

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/file.h"
#include "base/utf8.h"
#include "core/panic.h"

namespace quilm::db {

namespace {

// Entry n - 1 takes a database from version n - 1 to n, so the order is fixed and a new script
// goes at the end, together with a higher kSchemaVersion. Changing an old script has no effect on
// databases already past it. ADD COLUMN fails when the column exists, so those scripts cannot run
// twice.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    // 1: the base schema
    R"sql(
CREATE TABLE IF NOT EXISTS servers (
  id TEXT PRIMARY KEY,
  install_path TEXT,
  enabled INTEGER DEFAULT 1,
  custom_name TEXT,
  custom_port INTEGER,
  last_seen_version TEXT,
  last_updated_at INTEGER,
  notes TEXT
);
CREATE TABLE IF NOT EXISTS processes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id TEXT NOT NULL,
  pid INTEGER,
  started_at INTEGER NOT NULL,
  stopped_at INTEGER,
  exit_code INTEGER,
  status TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS server_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  level TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_server_logs_server_id ON server_logs (server_id);
CREATE INDEX IF NOT EXISTS idx_server_logs_timestamp ON server_logs (timestamp);
CREATE TABLE IF NOT EXISTS mod_state (
  server_id TEXT NOT NULL,
  mod_id TEXT NOT NULL,
  enabled INTEGER DEFAULT 1,
  version TEXT,
  installed_at INTEGER,
  PRIMARY KEY (server_id, mod_id)
);
CREATE TABLE IF NOT EXISTS update_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id TEXT NOT NULL,
  from_version TEXT,
  to_version TEXT NOT NULL,
  applied_at INTEGER NOT NULL,
  rollback_path TEXT,
  success INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS user_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  username TEXT NOT NULL,
  role TEXT NOT NULL,
  access_token_enc TEXT,
  refresh_token_enc TEXT,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL,
  user_id TEXT,
  action TEXT NOT NULL,
  server_id TEXT,
  detail TEXT,
  ip_address TEXT
);
CREATE TABLE IF NOT EXISTS config_profiles (
  id TEXT PRIMARY KEY,
  server_id TEXT NOT NULL,
  name TEXT NOT NULL,
  config_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  is_active INTEGER DEFAULT 0
);
)sql",
    // 2: settings
    R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    // 3: session rank and tiers
    R"sql(
ALTER TABLE user_sessions ADD COLUMN rank INTEGER;
ALTER TABLE user_sessions ADD COLUMN vip INTEGER DEFAULT 0;
ALTER TABLE user_sessions ADD COLUMN donator_tier TEXT;
)sql",
    // 4: session permissions
    R"sql(
ALTER TABLE user_sessions ADD COLUMN permissions_json TEXT;
ALTER TABLE user_sessions ADD COLUMN server_roles_json TEXT;
)sql",
    // 5: the web panel's server list
    R"sql(
CREATE TABLE IF NOT EXISTS velmoracp_server_cache (
  server_id TEXT PRIMARY KEY,
  host TEXT,
  game_port INTEGER,
  rcon_port INTEGER,
  connect_url TEXT,
  ssh_host TEXT,
  ssh_port INTEGER,
  ssh_user TEXT,
  synced_at INTEGER NOT NULL
);
)sql",
    // 6: session avatar
    R"sql(
ALTER TABLE user_sessions ADD COLUMN avatar_url TEXT;
)sql",
    // 7: sign-in attempts
    R"sql(
CREATE TABLE IF NOT EXISTS auth_attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL,
  attempt_at INTEGER NOT NULL,
  success INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_auth_attempts_user_time ON auth_attempts (username, attempt_at);
)sql",
    // 8: console lines by server, newest first
    R"sql(
CREATE INDEX IF NOT EXISTS idx_server_logs_server_ts ON server_logs (server_id, timestamp DESC);
)sql",
    // 9: a run's proof of life (its server's and its keeper's start times), the stop or restart asked for,
    // and the keeper's number of its last stored console line
    R"sql(
ALTER TABLE processes ADD COLUMN start_ticks INTEGER;
ALTER TABLE processes ADD COLUMN keeper_pid INTEGER;
ALTER TABLE processes ADD COLUMN keeper_start_ticks INTEGER;
ALTER TABLE processes ADD COLUMN intent TEXT;
ALTER TABLE processes ADD COLUMN console_seq INTEGER NOT NULL DEFAULT 0;
)sql",
};

constexpr std::string_view kInsertServerLog =
    "INSERT INTO server_logs (server_id, timestamp, level, message) VALUES (?1, ?2, ?3, ?4)";
// The boundary is the server's 10,000th newest id, found through the server_id index (which holds the ids
// in order); fewer rows give no boundary and delete nothing.
constexpr std::string_view kPruneServerLogs =
    "DELETE FROM server_logs WHERE server_id = ?1 AND id < "
    "(SELECT id FROM server_logs WHERE server_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET 9999)";
// The numbered parameters follow the execute call, not the order in the text: ?1 picks the run and
// ?2 is its new value. An unknown run changes no row and is no error.
constexpr std::string_view kMarkConsoleSeq = "UPDATE processes SET console_seq = ?2 WHERE id = ?1";
constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_log (timestamp, user_id, action, server_id, detail) VALUES (?1, ?2, ?3, ?4, ?5)";
// Keeps the 50,000 highest ids over all users and servers; with fewer rows the inner list holds
// every id and nothing is deleted.
constexpr std::string_view kPruneAudit =
    "DELETE FROM audit_log WHERE id NOT IN (SELECT id FROM audit_log ORDER BY id DESC LIMIT 50000)";

// Both intervals count over all servers together, so a server's old lines are deleted only when
// one of its own batches reaches a multiple of 500.
constexpr std::uint32_t kServerLogPruneEvery = 500;
constexpr std::uint32_t kAuditPruneEvery = 1000;

}  // namespace

namespace detail {

// Never destroyed: the connection stays open until the process ends, also while other threads still
// write during exit.
Cell& cell() {
  static Cell* const instance = new Cell;
  return *instance;
}

}  // namespace detail

using detail::Cell;
using detail::cell;

// Numbers start at 1; one outside the range gives empty text instead of a read outside the array.
std::string_view migration_sql(int number) {
  if (number < 1 || number > kSchemaVersion) return {};
  return kMigrations[static_cast<std::size_t>(number - 1)];
}

// SQLite reports 0 for a file whose user_version was never set, so a new database runs every
// script.
Result<int> schema_version(Connection& conn) { return conn.query_value<int>("PRAGMA user_version"); }

// Runs the scripts above the stored version and writes the new number in one transaction, so a
// failure leaves the old schema with its old number. With kSchemaVersion 9 and a stored 6, scripts
// 7, 8 and 9 run and then 9 is written. An up-to-date database returns before any transaction
// begins.
std::expected<void, std::string> migrate(Connection& conn) {
  auto version = schema_version(conn);
  if (!version) return std::unexpected(version.error().message);
  const int v = *version;
  if (v == kSchemaVersion) return {};
  if (v > kSchemaVersion) {
    return std::unexpected(fmt::format("Database migration number {} is higher than the highest known migration {}",
                                       v, kSchemaVersion));
  }
  // A negative user_version was not written by this system; treat it like a number we do not know.
  if (v < 0) {
    return std::unexpected(fmt::format("Database migration number {} is not a valid migration number", v));
  }

  if (auto begin = conn.execute_batch("BEGIN DEFERRED"); !begin) return std::unexpected(begin.error().message);
  auto fail = [&conn](const Error& error) -> std::expected<void, std::string> {
    // SQLite rolls back by itself on some errors, and a ROLLBACK without an open transaction would
    // be an error too. After a COMMIT that failed because the database was busy, the transaction
    // is still open and has to be ended here.
    if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
    return std::unexpected(error.message);
  };
  for (int number = v + 1; number <= kSchemaVersion; ++number) {
    if (auto ok = conn.execute_batch(migration_sql(number)); !ok) return fail(ok.error());
  }
  if (auto ok = conn.execute_batch(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !ok) {
    return fail(ok.error());
  }
  if (auto ok = conn.execute_batch("COMMIT"); !ok) return fail(ok.error());
  return {};
}

std::expected<Connection, std::string> open_db(const std::filesystem::path& data_dir) {
  const std::string& dir = data_dir.native();
  // SQLite takes the path as a NUL-terminated string, so a NUL inside would cut it short and name
  // another file.
  if (dir.find('\0') != std::string::npos) {
    return std::unexpected(std::string("the application-data folder path contains a NUL character"));
  }
  // SQLite reads file names as UTF-8, while a Linux path may hold any other bytes.
  if (!base::is_utf8(dir)) {
    return std::unexpected(std::string("the application-data folder path is not valid UTF-8"));
  }
  // Console lines, audit rows and sessions are the user's alone. SQLite gives the WAL and -shm files the
  // database file's mode; files left by an earlier, looser run are tightened too. A file that cannot be
  // created here is left to SQLite's open, which names the failure in its own words.
  const std::filesystem::path file = data_dir / kDatabaseFileName;
  (void)base::make_private_file(file);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) (void)base::make_existing_file_private(file.string() + suffix);
  auto conn = Connection::open(file.string(), kDefaultOpenFlags);
  if (!conn) return std::unexpected(conn.error().message);
  if (auto ok = conn->set_extended_result_codes(true); !ok) return std::unexpected(ok.error().message);
  // Set before the first statements, so the switch to WAL and the migration can wait for another
  // connection's lock instead of failing at once.
  if (auto ok = conn->set_busy_timeout(kBusyTimeoutMs); !ok) return std::unexpected(ok.error().message);
  // With WAL, synchronous=NORMAL may lose the latest commits on a power cut but does not corrupt
  // the database.
  if (auto ok = conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !ok) {
    return std::unexpected(ok.error().message);
  }
  if (auto ok = migrate(*conn); !ok) return std::unexpected(ok.error());
  return std::move(*conn);
}

// The file is opened and migrated before set_lock is taken, so a second call does that work too
// before it is refused; the first connection stays in use.
std::expected<void, std::string> init_db(const std::filesystem::path& data_dir) {
  auto conn = open_db(data_dir);
  if (!conn) return std::unexpected(conn.error());
  Cell& c = cell();
  std::lock_guard set(c.set_lock);
  if (c.conn.load(std::memory_order_acquire) != nullptr) {
    return std::unexpected(std::string("DB already initialized"));  // the new connection closes here
  }
  // Ownership is settled first, then the release store publishes the pointer: a thread that loads
  // it non-null with acquire also sees the finished connection.
  c.owned = std::make_unique<Connection>(std::move(*conn));
  c.conn.store(c.owned.get(), std::memory_order_release);
  return {};
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool db_initialized() { return cell().conn.load(std::memory_order_acquire) != nullptr; }

// Ends the process by a panic when init_db has not succeeded, so callers need no null check. The
// lock moves into the guard; hold it only as long as the connection is needed, since other threads
// wait for it.
ConnectionGuard db_conn() {
  Cell& c = cell();
  if (c.conn.load(std::memory_order_acquire) == nullptr) core::panic("database not initialized");
  std::unique_lock lock(c.lock);
  return ConnectionGuard(std::move(lock), c.conn.load(std::memory_order_acquire));
}

// The outcome is dropped: a caller that must know whether the line was stored uses
// insert_server_logs.
void insert_server_log(std::string_view server_id, std::string_view level, std::string_view message) {
  const ServerLogLine line{unix_now(), level, message};
  (void)insert_server_logs(server_id, std::span(&line, 1));
}

// The mark is committed together with the lines. With no lines the call returns true and the mark
// is not written.
bool insert_server_logs(std::string_view server_id, std::span<const ServerLogLine> lines,
                        std::optional<ConsoleMark> mark) {
  const ConsoleBatch batch{server_id, lines, mark};
  return insert_console_batches(std::span(&batch, 1));
}

// Stores all batches in one transaction and returns true only after its commit, or when there are
// no lines at all, which needs no open database. A failing bind, step, prune or mark returns false
// before the commit, whichever batch it belongs to.
bool insert_console_batches(std::span<const ConsoleBatch> batches) {
  std::size_t total = 0;
  for (const auto& batch : batches) total += batch.lines.size();
  if (total == 0) return true;
  // Declared first and so destroyed last: the transaction and the statements are gone before the
  // guard gives up the connection.
  auto conn = db_conn();
  auto tx = conn->transaction();
  if (!tx) return false;
  auto insert = conn->prepare_cached(kInsertServerLog);
  if (!insert) return false;
  // The texts outlive the steps, so they are bound where they are.
  sqlite3_stmt* st = insert->handle();
  auto text = [st](int index, std::string_view value) {
    return sqlite3_bind_text64(st, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
  };
  for (const auto& batch : batches) {
    if (batch.lines.empty()) continue;
    // The counter moves by the whole batch, stored or not, as it does for single inserts.
    const auto count = static_cast<std::uint32_t>(batch.lines.size());
    const std::uint32_t first = cell().server_log_calls.fetch_add(count, std::memory_order_relaxed);
    // Lines from the batch's start to the next multiple of 500. With first 990 this is 10, so a
    // batch of 20 prunes and one of 10 does not; the next batch then starts at 1000, gets 0 from
    // the outer modulo and prunes.
    const std::uint32_t to_next_prune = (kServerLogPruneEvery - first % kServerLogPruneEvery) % kServerLogPruneEvery;
    // sqlite3_reset keeps the bindings, so the server id is bound once per batch and only
    // parameters 2 to 4 change per line.
    if (!text(1, batch.server_id)) return false;
    for (const auto& line : batch.lines) {
      if (sqlite3_bind_int64(st, 2, line.timestamp) != SQLITE_OK || !text(3, line.level) || !text(4, line.message)) {
        return false;
      }
      const int rc = sqlite3_step(st);
      // Reset before the check, so that a failed step does not leave the cached statement in
      // mid-run; rc already holds the outcome.
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return false;
    }
    // Comes after the inserts, so the new lines count among the 10,000 that are kept.
    if (to_next_prune < count) {
      auto prune = conn->prepare_cached(kPruneServerLogs);
      if (!prune || !prune->execute(batch.server_id)) return false;
    }
    if (batch.mark) {
      auto update = conn->prepare_cached(kMarkConsoleSeq);
      if (!update || !update->execute(batch.mark->run, static_cast<std::int64_t>(batch.mark->seq))) return false;
    }
  }
  // The cached statement outlives this call, but its bound pointers lead into the caller's texts;
  // clearing them leaves none dangling.
  sqlite3_clear_bindings(st);
  return tx->commit().has_value();
}

// Unlike db_conn, gives nullopt instead of a panic before init_db has succeeded.
std::optional<std::filesystem::path> database_folder() {
  Cell& c = cell();
  Connection* conn = c.conn.load(std::memory_order_acquire);
  if (conn == nullptr) return std::nullopt;
  std::lock_guard lock(c.lock);
  const char* file = sqlite3_db_filename(conn->handle(), "main");
  // SQLite has no file name for an in-memory or temporary database. The name belongs to the
  // connection, so the path is copied from it while the lock is held.
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::filesystem::path(file).parent_path();
}

// Returns nothing: a failed insert or prune is ignored, but a call before init_db panics in
// db_conn.
void record_audit(std::optional<std::string_view> user_id, std::string_view action,
                  std::optional<std::string_view> server_id, std::optional<std::string_view> detail) {
  auto conn = db_conn();
  const std::int64_t now = unix_now();
  if (auto insert = conn->prepare_cached(kInsertAudit)) (void)insert->execute(now, user_id, action, server_id, detail);
  const std::uint32_t n = cell().audit_calls.fetch_add(1, std::memory_order_relaxed);
  // The counter moves even when the insert failed. A value of 0, 1000 or 2000 prunes, so between
  // prunes the table may grow past 50,000 rows.
  if (n % kAuditPruneEvery == 0) (void)conn->execute(kPruneAudit);
}

}  // namespace quilm::db
