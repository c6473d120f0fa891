#include "commands/remote.h"

namespace quilm::commands {

core::AsyncCommandResult send_rcon_command(std::string server_id, std::string command) {
  (void)server_id;
  (void)command;
  co_return core::not_available("send_rcon_command");
}

core::CommandResult save_rcon_password(const std::string& server_id, const std::string& password) {
  (void)server_id;
  (void)password;
  return core::not_available("save_rcon_password");
}

core::CommandResult get_rcon_password(const std::string& server_id) {
  (void)server_id;
  return core::not_available("get_rcon_password");
}

}  // namespace quilm::commands
