#include "commands/remote.h"

#include <nlohmann/json.hpp>

#include "panel/gates.h"
#include "remote/rcon_password.h"
#include "remote/send_rcon.h"

namespace quilm::commands {

core::AsyncCommandResult send_rcon_command(std::string server_id, std::string command) {
  auto answer = co_await remote::send_rcon_command(std::move(server_id), std::move(command));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return core::Json{nlohmann::json(*answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

core::CommandResult save_rcon_password(const std::string& server_id, const std::string& password) {
  if (auto user = panel::require_permission("settings.manage"); !user) return std::unexpected(user.error());
  if (auto stored = remote::store_rcon_password(server_id, password); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return core::json_null();
}

core::CommandResult get_rcon_password(const std::string& server_id) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(user.error());
  auto stored = remote::rcon_password_stored(server_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return core::Json{*stored ? "true" : "false"};
}

}  // namespace quilm::commands
