#include "commands/updater.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/os_error.h"
#include "core/runtime.h"
#include "db/database.h"
#include "panel/gates.h"
#include "server/install_path.h"
#include "server/registry.h"
#include "updater/engine.h"
#include "updater/latest_version.h"
#include "updater/server_turns.h"
#include "updater/snapshot.h"
#include "updater/update_history.h"

namespace quilm::commands {

namespace {

constexpr std::string_view kInstallPermission = "server.install";

std::string no_folder_name(std::string_view install) {
  return fmt::format("Install path '{}' has no folder name", install);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One or more ASCII digits.
bool is_timestamp(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

core::AsyncCommandResult check_server_update(std::string server_id) {
  auto user = co_await core::spawn_blocking([] { return panel::current_user_id(); });
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected(fmt::format("Server not found: {}", server_id));
  // The lock is held for the query only, never across the lookup below.
  // Captured by reference: the frame outlives the call (g++ 12 destroys by-value captures twice here).
  auto current = co_await core::spawn_blocking([&server_id] { return updater::last_seen_version(server_id); });
  auto check = co_await updater::latest_version(std::move(*config), std::move(current));
  if (!check) co_return std::unexpected(std::move(check.error()));
  co_return core::Json{updater::update_check_json(*check)};
}

core::AsyncCommandResult apply_server_update(std::string server_id) {
  auto user = panel::require_permission(kInstallPermission);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected(fmt::format("Server not found: {}", server_id));
  const std::optional<std::string> install = config->install_path.current();
  if (install && !updater::has_folder_name(*install)) co_return std::unexpected(no_folder_name(*install));
  if (install) {
    if (auto refusal = server::install_path_refusal(*install)) co_return std::unexpected(std::move(*refusal));
  }

  // One update or rollback of this server at a time: a later one waits here.
  auto turn = co_await updater::wait_for_turn(server_id);
  updater::UpdateAttempt attempt{.server_id = server_id, .from_version = updater::last_seen_version(server_id)};

  std::optional<std::string> snapshot_error;
  std::optional<std::int64_t> started;
  if (install && exists(*install)) {
    auto copy = [&install] { return updater::take_snapshot(*install, db::unix_now()); };
    auto snapshot = co_await core::spawn_blocking(std::move(copy));
    if (snapshot) {
      // Recorded at once: a launcher that dies during the update leaves a snapshot that rollback finds.
      attempt.rollback_path = std::move(*snapshot);
      attempt.to_version = "unknown";
      attempt.applied_at = db::unix_now();
      started = updater::record_update_started(attempt);
    } else {
      snapshot_error = base::os_error_text(snapshot.error());
    }
  }
  db::record_audit(*user, db::audit::kServerUpdateApply, server_id, std::nullopt);

  // Without its snapshot the update does not run: it could not be undone.
  std::expected<void, updater::UpdateFailure> outcome;
  if (snapshot_error) {
    outcome = std::unexpected(
        updater::UpdateFailure{fmt::format("Rollback snapshot failed for {}: {}", server_id, *snapshot_error)});
  } else {
    outcome = co_await updater::apply_update(std::move(*config));
  }

  attempt.applied_at = db::unix_now();
  attempt.to_version = updater::last_seen_version(server_id).value_or("unknown");
  attempt.success = outcome.has_value();
  updater::record_update_attempt(attempt, started);
  if (outcome) co_return core::json_null();
  if (!attempt.rollback_path || !outcome.error().install_changed)
    co_return std::unexpected(std::move(outcome.error().text));
  // A failure part way leaves no broken server: the snapshot goes back before the answer.
  auto restore = [&attempt, &install, &outcome] {
    return updater::restore_after_failed_update(*attempt.rollback_path, *install, std::move(outcome.error().text));
  };
  std::string answer = co_await core::spawn_blocking(std::move(restore));
  co_return std::unexpected(std::move(answer));
}

core::AsyncCommandResult rollback_server(std::string server_id) {
  auto user = panel::require_permission(kInstallPermission);
  if (!user) co_return std::unexpected(std::move(user.error()));
  db::record_audit(*user, db::audit::kServerRollback, server_id, std::nullopt);

  auto turn = co_await updater::wait_for_turn(server_id);
  auto snapshot = updater::newest_snapshot_path(server_id);
  if (!snapshot) co_return std::unexpected(fmt::format("No rollback snapshot found for {}", server_id));
  auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected(fmt::format("Server '{}' not found in registry", server_id));
  const std::optional<std::string> install = config->install_path.current();
  if (!install) co_return std::unexpected(fmt::format("No install path configured for {}", server_id));
  if (!updater::has_folder_name(*install)) co_return std::unexpected(no_folder_name(*install));
  if (auto refusal = server::install_path_refusal(*install)) co_return std::unexpected(std::move(*refusal));

  const std::string prefix = updater::snapshot_prefix(*install);
  if (!snapshot->starts_with(prefix)) {
    co_return std::unexpected(fmt::format(
        "Rollback path '{}' is not a valid snapshot for server '{}' (expected prefix: '{}')", *snapshot, server_id,
        prefix));
  }
  if (!is_timestamp(std::string_view(*snapshot).substr(prefix.size()))) {
    co_return std::unexpected(
        fmt::format("Rollback path '{}' has an invalid timestamp suffix (expected digits only)", *snapshot));
  }
  auto restore = [&snapshot, &install] { return updater::restore_snapshot(*snapshot, *install); };
  auto restored = co_await core::spawn_blocking(std::move(restore));
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  co_return core::json_null();
}

}  // namespace quilm::commands
