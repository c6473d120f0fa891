#include "commands/updater.h"

#include <fmt/format.h>

#include "core/runtime.h"
#include "db/database.h"
#include "panel/gates.h"
#include "server/registry.h"
#include "updater/latest_version.h"

namespace quilm::commands {

namespace {

// The installed version the database records for a server; none for no row, NULL or any error.
std::optional<std::string> last_seen_version(const std::string& server_id) {
  auto guard = db::db_conn();
  auto value =
      guard->query_value<std::optional<std::string>>("SELECT last_seen_version FROM servers WHERE id = ?1", server_id);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

core::AsyncCommandResult check_server_update(std::string server_id) {
  auto user = co_await core::spawn_blocking([] { return panel::current_user_id(); });
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected(fmt::format("Server not found: {}", server_id));
  // The lock is held for the query only, never across the lookup below.
  // Captured by reference: the frame outlives the call (g++ 12 destroys by-value captures twice here).
  auto current = co_await core::spawn_blocking([&server_id] { return last_seen_version(server_id); });
  auto check = co_await updater::latest_version(std::move(*config), std::move(current));
  if (!check) co_return std::unexpected(std::move(check.error()));
  co_return core::Json{updater::update_check_json(*check)};
}

core::AsyncCommandResult apply_server_update(std::string server_id) {
  (void)server_id;
  co_return core::not_available("apply_server_update");
}

core::AsyncCommandResult rollback_server(std::string server_id) {
  (void)server_id;
  co_return core::not_available("rollback_server");
}

}  // namespace quilm::commands
