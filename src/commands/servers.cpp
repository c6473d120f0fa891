#include "commands/servers.h"

namespace quilm::commands {

core::CommandResult list_servers() { return core::not_available("list_servers"); }

core::CommandResult get_server(const std::string& id) {
  (void)id;
  return core::not_available("get_server");
}

core::CommandResult update_server_install_path(const std::string& id, const std::string& path) {
  (void)id;
  (void)path;
  return core::not_available("update_server_install_path");
}

core::CommandResult get_server_logs(const std::string& server_id, std::optional<std::int64_t> limit) {
  (void)server_id;
  (void)limit;
  return core::not_available("get_server_logs");
}

core::AsyncCommandResult launch_server(std::string id) {
  (void)id;
  co_return core::not_available("launch_server");
}

core::AsyncCommandResult stop_server(std::string id) {
  (void)id;
  co_return core::not_available("stop_server");
}

core::AsyncCommandResult restart_server(std::string id) {
  (void)id;
  co_return core::not_available("restart_server");
}

}  // namespace quilm::commands
