#pragma once
// The application's one database: `kelvo.db` in the application-data folder, its schema migrations,
// the process-wide connection `DB` behind a non-re-entrant lock, and the two bookkeeping writers
// (console lines and the audit trail).
//
// Lock discipline: `db_conn()` is the only way to the connection. `insert_server_log`, `record_audit`
// (and the sign-in checks) take the lock themselves, so release your own guard before calling them or
// `db_conn()` again. Hold a guard only while your statements run: never across a network call, a
// password hash, a credential-store call or a child-process wait. Where the registry lock is needed too,
// take the database lock first.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace quilm::db {

// Number of migrations; the `user_version` of a current database.
inline constexpr int kSchemaVersion = 9;
inline constexpr std::string_view kDatabaseFileName = "kelvo.db";
inline constexpr int kBusyTimeoutMs = 5000;

// Opens `kelvo.db` in `data_dir` (which must exist), configures it and migrates it to kSchemaVersion, then
// stores the connection in the process cell `DB`. Errors (as text): a folder path that is not valid
// UTF-8 or holds a NUL; SQLite's open/pragma/migration error; a stored version above it; "DB already
// initialized" when `DB` is already set (the new connection is closed). Called once, by the setup step.
std::expected<void, std::string> init_db(const std::filesystem::path& data_dir);

// The steps of init_db without touching `DB`: the database file created 0600 (it, and the WAL, -shm and
// journal files, lose group and other permissions they have), open with kDefaultOpenFlags, extended
// result codes, busy timeout 5000 ms, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", `migrate`.
std::expected<Connection, std::string> open_db(const std::filesystem::path& data_dir);

// Brings the schema to kSchemaVersion: every pending migration plus the version assignment run in one
// "BEGIN DEFERRED" transaction, rolled back whole on any failure (the version then stays as it was).
// A current database is left alone; one above kSchemaVersion is refused unchanged.
std::expected<void, std::string> migrate(Connection& conn);

// "PRAGMA user_version".
Result<int> schema_version(Connection& conn);

// The SQL text of migration `number` (1..kSchemaVersion), as one batch.
std::string_view migration_sql(int number);

// Exclusive access to the process connection; the lock is released when the guard is destroyed.
// The lock is a plain non-re-entrant mutex: locking again on the same thread while holding a guard
// deadlocks. An exception leaving a holder releases it normally, so the lock stays usable.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) noexcept = default;

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& conn() const { return *conn_; }

 private:
  friend ConnectionGuard db_conn();
  ConnectionGuard(std::unique_lock<std::mutex> lock, Connection* conn) : lock_(std::move(lock)), conn_(conn) {}
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// Locks the process connection, blocking while another thread holds it. Panics with
// "database not initialized" when `DB` has not been set.
ConnectionGuard db_conn();

// True once `DB` holds a connection.
bool db_initialized();

// The current Unix time in whole seconds (UTC), as rows store it and the session checks compare it.
std::int64_t unix_now();

// Stores one console line of a server: inserts (server_id, now, level, message) into `server_logs`;
// on the 1st, 501st, 1001st … call of the process it then trims that server's rows to the newest 10000.
// Takes the lock itself. Every database error is dropped; the call counter advances regardless.
void insert_server_log(std::string_view server_id, std::string_view level, std::string_view message);

// One console line as the store keeps it.
struct ServerLogLine {
  std::int64_t timestamp;  // Unix seconds
  std::string_view level;
  std::string_view message;
};

// A run's console position: the keeper's number of the last line of run `run` (its `processes` row) that
// is stored.
struct ConsoleMark {
  std::int64_t run;
  std::uint64_t seq;
};

// Stores console lines of one server in one transaction, in order, and with them the run's console
// position when one is given (`processes.console_seq`). Each line counts as one call of
// insert_server_log for the pruning: when one of them is the 1st, 501st, 1001st … of the process, the
// server's rows are trimmed to the newest 10000 once the batch is in. Takes the lock itself. Answers
// whether the batch was committed; nothing of a failed batch is kept.
bool insert_server_logs(std::string_view server_id, std::span<const ServerLogLine> lines,
                        std::optional<ConsoleMark> mark = std::nullopt);

// The console lines of one server, as insert_server_logs takes them.
struct ConsoleBatch {
  std::string_view server_id;
  std::span<const ServerLogLine> lines;
  std::optional<ConsoleMark> mark;
};

// Stores the batches of several servers in one transaction, each as insert_server_logs does; all of them
// are committed or none.
bool insert_console_batches(std::span<const ConsoleBatch> batches);

// The folder that holds the open database file; nullopt before init_db or for an in-memory database.
std::optional<std::filesystem::path> database_folder();

// Appends one `audit_log` row (now, user_id, action, server_id, detail; absent values as NULL); on the
// 1st, 1001st, 2001st … call of the process it then trims the table to the newest 50000 rows.
// Takes the lock itself. Every database error is dropped; the call counter advances regardless.
void record_audit(std::optional<std::string_view> user_id, std::string_view action,
                  std::optional<std::string_view> server_id, std::optional<std::string_view> detail);

// Audit action names.
namespace audit {
inline constexpr std::string_view kServerLaunch = "server_launch";
inline constexpr std::string_view kServerStop = "server_stop";
inline constexpr std::string_view kServerRestart = "server_restart";
inline constexpr std::string_view kRconCommand = "rcon_command";
inline constexpr std::string_view kServerUpdateApply = "server_update_apply";
inline constexpr std::string_view kServerRollback = "server_rollback";
inline constexpr std::string_view kModEnabled = "mod_enabled";
inline constexpr std::string_view kModDisabled = "mod_disabled";
inline constexpr std::string_view kModDownloaded = "mod_downloaded";
inline constexpr std::string_view kProfileActivated = "profile_activated";
inline constexpr std::string_view kLoginLocal = "login_local";
inline constexpr std::string_view kLoginVelmoracp = "login_velmoracp";
}  // namespace audit

}  // namespace quilm::db
