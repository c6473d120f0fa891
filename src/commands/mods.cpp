#include "commands/mods.h"

namespace quilm::commands {

core::CommandResult list_mods(const std::string& server_id) {
  (void)server_id;
  return core::not_available("list_mods");
}

core::CommandResult toggle_mod(const std::string& server_id, const std::string& mod_id, bool enabled) {
  (void)server_id;
  (void)mod_id;
  (void)enabled;
  return core::not_available("toggle_mod");
}

core::CommandResult open_download_page(const std::string& url) {
  (void)url;
  return core::not_available("open_download_page");
}

core::AsyncCommandResult check_mod_updates(std::string server_id) {
  (void)server_id;
  co_return core::not_available("check_mod_updates");
}

core::AsyncCommandResult download_mod(std::string server_id, std::string mod_id) {
  (void)server_id;
  (void)mod_id;
  co_return core::not_available("download_mod");
}

core::AsyncCommandResult install_server_mods(std::string server_id) {
  (void)server_id;
  co_return core::not_available("install_server_mods");
}

}  // namespace quilm::commands
