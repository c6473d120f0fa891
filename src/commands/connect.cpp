#include "commands/connect.h"

#include "base/json_write.h"
#include "client/content_dirs.h"
#include "core/gates.h"

namespace quilm::commands {

core::AsyncCommandResult connect_to_server(std::string server_id) {
  (void)server_id;
  co_return core::not_available("connect_to_server");
}

core::CommandResult get_game_client_paths(const std::string& server_id) {
  if (auto user = core::current_user_id(); !user) return std::unexpected(user.error());
  auto paths = client::get_game_client_paths(server_id);
  if (!paths) return std::unexpected(paths.error());
  base::json::Writer w;
  client::write_game_client_paths(w, *paths);
  return core::Json{w.take()};
}

}  // namespace quilm::commands
