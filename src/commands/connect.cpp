#include "commands/connect.h"

namespace quilm::commands {

core::AsyncCommandResult connect_to_server(std::string server_id) {
  (void)server_id;
  co_return core::not_available("connect_to_server");
}

core::CommandResult get_game_client_paths(const std::string& server_id) {
  (void)server_id;
  return core::not_available("get_game_client_paths");
}

}  // namespace quilm::commands
