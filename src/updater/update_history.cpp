/*
 * Reads and writes the update bookkeeping in the servers and update_history tables. An attempt can
 * be recorded in two steps: record_update_started inserts a row and returns its id, and
 * record_update_attempt takes that id later to fill in the outcome; without an id it inserts a
 * complete row instead. The snapshot paths stored this way are what newest_snapshot_path searches.
 */
#include "updater/update_history.h"

#include "db/database.h"

namespace quilm::updater {

std::optional<std::string> last_seen_version(const std::string& server_id) {
  auto guard = db::db_conn();
  auto value =
      guard->query_value<std::optional<std::string>>("SELECT last_seen_version FROM servers WHERE id = ?1", server_id);
  // The outer layer is empty when the query gives no value, the inner one when the column is NULL;
  // the return passes the inner one on.
  if (!value) return std::nullopt;
  return *value;
}

void record_installed_version(const std::string& server_id, const std::string& version) {
  auto guard = db::db_conn();
  (void)guard->execute(
      "INSERT INTO servers (id, last_seen_version) VALUES (?1, ?2)\n"
      "             ON CONFLICT(id) DO UPDATE SET last_seen_version = excluded.last_seen_version",
      server_id, version);
}

namespace {

bool insert_attempt(db::Connection& conn, const UpdateAttempt& attempt) {
  return conn
      .execute(
          "INSERT INTO update_history (server_id, from_version, to_version, applied_at, rollback_path, success)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          attempt.server_id, attempt.from_version, attempt.to_version, attempt.applied_at, attempt.rollback_path,
          std::int64_t{attempt.success ? 1 : 0})
      .has_value();
}

}  // namespace

std::optional<std::int64_t> record_update_started(const UpdateAttempt& attempt) {
  auto guard = db::db_conn();
  if (!insert_attempt(*guard, attempt)) return std::nullopt;
  // Asked under the same guard as the insert, so no other insert made under this lock can change
  // the id in between.
  return guard->last_insert_rowid();
}

void record_update_attempt(const UpdateAttempt& attempt, std::optional<std::int64_t> started) {
  auto guard = db::db_conn();
  if (!started) {
    (void)insert_attempt(*guard, attempt);
    return;
  }
  (void)guard->execute("UPDATE update_history SET to_version = ?1, applied_at = ?2, success = ?3 WHERE id = ?4",
                       attempt.to_version, attempt.applied_at, std::int64_t{attempt.success ? 1 : 0}, *started);
}

std::optional<std::string> newest_snapshot_path(const std::string& server_id) {
  auto guard = db::db_conn();
  auto value = guard->query_value<std::string>(
      "SELECT rollback_path FROM update_history\n"
      "             WHERE server_id = ?1 AND rollback_path IS NOT NULL\n"
      "             ORDER BY applied_at DESC, id DESC LIMIT 1",
      server_id);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace quilm::updater
