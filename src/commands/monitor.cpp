#include "commands/monitor.h"

namespace quilm::commands {

core::CommandResult get_metrics() { return core::not_available("get_metrics"); }

core::CommandResult get_server_status(const std::string& id) {
  (void)id;
  return core::not_available("get_server_status");
}

core::AsyncCommandResult get_player_list(std::string server_id) {
  (void)server_id;
  co_return core::not_available("get_player_list");
}

}  // namespace quilm::commands
