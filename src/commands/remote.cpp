/*
 * Sends console commands to a game server and manages the stored console password. Sending passes
 * through a per-server permission, a size limit and the registry before the audit entry and the
 * network call. The password commands store a password or tell whether one exists.
 */
#include "commands/remote.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "db/database.h"
#include "panel/gates.h"
#include "remote/rcon_password.h"
#include "remote/send_rcon.h"
#include "server/registry.h"

namespace quilm::commands {
namespace {

// Limits only the audit text; the server still gets the whole command.
constexpr std::size_t kAuditDetailChars = 128;

}  // namespace

core::AsyncCommandResult send_rcon_command(std::string server_id, std::string command) {
  auto user = panel::require_server_permission("rcon.access", server_id);
  if (!user) co_return std::unexpected(std::move(user.error()));
  // size() counts bytes, so text outside ASCII reaches the limit with fewer characters.
  if (command.size() > remote::kMaxRconCommandBytes) {
    co_return std::unexpected(fmt::format("Command too long (max {} bytes for RCON)", remote::kMaxRconCommandBytes));
  }
  auto server = server::registry_get(server_id);
  if (!server) co_return std::unexpected(fmt::format("Server not found: {}", server_id));
  // Recorded before any network work, so a failed attempt is on record too.
  db::record_audit(*user, db::audit::kRconCommand, server_id, base::first_chars(command, kAuditDetailChars));
  auto answer = co_await remote::send_rcon_command(std::move(*server), std::move(command));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // dump() throws on invalid UTF-8 by default. With the replace handler, bad bytes in a server's
  // answer become U+FFFD and the rest still arrives.
  co_return core::Json{nlohmann::json(*answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

core::CommandResult save_rcon_password(const std::string& server_id, const std::string& password) {
  if (auto user = panel::require_permission("settings.manage"); !user) return std::unexpected(user.error());
  if (auto stored = remote::store_rcon_password(server_id, password); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return core::json_null();
}

// Answers true or false for whether a password is stored; the password itself is not part of the
// answer.
core::CommandResult get_rcon_password(const std::string& server_id) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(user.error());
  auto stored = remote::rcon_password_stored(server_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return core::Json{*stored ? "true" : "false"};
}

}  // namespace quilm::commands
