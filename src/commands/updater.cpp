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
#include "updater/step_probe.h"
#include "updater/update_history.h"
#include "updater/update_journal.h"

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
  // On disk while the update runs: a launcher killed meanwhile leaves what the next one needs to undo it.
  auto journal = install ? updater::UpdateJournal::start(*install) : std::optional<updater::UpdateJournal>();

  std::optional<std::string> snapshot_error;
  std::optional<std::int64_t> started;
  if (install && exists(*install)) {
    std::string work = updater::snapshot_work_path(*install);
    if (journal) journal->enter(updater::JournalPhase::snapshot, work);
    auto copy = [&install, &work] {
      const updater::ProbeStep step("snapshot");
      return updater::take_snapshot(*install, db::unix_now(), work);
    };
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
  if (journal) journal->enter(updater::JournalPhase::update, attempt.rollback_path);
  db::record_audit(*user, db::audit::kServerUpdateApply, server_id, std::nullopt);

  // Without its snapshot the update does not run: it could not be undone.
  std::expected<updater::Installed, updater::UpdateFailure> outcome;
  if (snapshot_error) {
    outcome = std::unexpected(
        updater::UpdateFailure{fmt::format("Rollback snapshot failed for {}: {}", server_id, *snapshot_error)});
  } else {
    updater::NewNameLog new_names = journal ? journal->new_name_log() : updater::NewNameLog{};
    outcome = co_await updater::apply_update(std::move(*config), std::move(new_names));
  }

  if (outcome) {
    // The folder holds the new version from here on: nothing is left to undo.
    if (journal) journal->finish();
    if (outcome->version) updater::record_installed_version(server_id, *outcome->version);
  }
  attempt.applied_at = db::unix_now();
  attempt.to_version = updater::last_seen_version(server_id).value_or("unknown");
  attempt.success = outcome.has_value();
  updater::record_update_attempt(attempt, started);
  if (outcome) co_return core::json_null();
  if (!outcome.error().install_changed) {
    if (journal) journal->finish();
    co_return std::unexpected(std::move(outcome.error().text));
  }
  // A failure part way leaves no broken server: what it did is undone before the answer.
  const std::vector<std::string> made = journal ? journal->new_names() : std::vector<std::string>{};
  std::optional<std::filesystem::path> snapshot;
  if (attempt.rollback_path) snapshot = *attempt.rollback_path;
  auto undo = [&install, &made, &snapshot, &outcome] {
    return updater::undo_failed_update(*install, made, snapshot, std::move(outcome.error().text));
  };
  std::string answer = co_await core::spawn_blocking(std::move(undo));
  if (journal) journal->finish();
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
  // A launcher killed during the copy leaves the journal: the next one copies the snapshot again.
  auto journal = updater::UpdateJournal::start(*install);
  if (journal) journal->enter(updater::JournalPhase::rollback, *snapshot);
  auto restore = [&snapshot, &install] {
    const updater::ProbeStep step("rollback");
    return updater::restore_snapshot(*snapshot, *install);
  };
  auto restored = co_await core::spawn_blocking(std::move(restore));
  if (journal) journal->finish();
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  co_return core::json_null();
}

}  // namespace quilm::commands
