#pragma once
// The update_history table and the version the servers table records: each call takes the database
// lock for its one statement and drops database errors as the commands want.
//
// An attempt with a snapshot is written as soon as the snapshot exists (success 0, applied_at then), so
// a launcher that dies during the update leaves a row that rollback finds; the engine's end completes it.

#include <cstdint>
#include <optional>
#include <string>

namespace quilm::updater {

// `last_seen_version` of the server's row; none for no row, NULL or any database error.
std::optional<std::string> last_seen_version(const std::string& server_id);

// Writes `version` as the server's `last_seen_version` (its servers row made when missing): the version a
// successful update installed. An error is dropped.
void record_installed_version(const std::string& server_id, const std::string& version);

struct UpdateAttempt {
  std::string server_id;
  std::optional<std::string> from_version;
  std::string to_version;
  std::int64_t applied_at = 0;
  std::optional<std::string> rollback_path;
  bool success = false;
};

// Inserts the attempt's row as it stands; its row id, none on a database error.
std::optional<std::int64_t> record_update_started(const UpdateAttempt& attempt);

// Writes the attempt's outcome: into the row `started` (to_version, applied_at, success), or as a new
// row when there is none. An error is dropped.
void record_update_attempt(const UpdateAttempt& attempt, std::optional<std::int64_t> started = std::nullopt);

// The newest recorded snapshot of the server (by applied_at, then id), whatever that update's outcome;
// none when there is none or on a database error.
std::optional<std::string> newest_snapshot_path(const std::string& server_id);

}  // namespace quilm::updater
