/*
 * Runs the connect flow for a signed-in user and returns its result as JSON.
 */
#include "commands/connect.h"

#include "packs/connect.h"
#include "panel/gates.h"

namespace quilm::commands {

// By value, so the id lives in the coroutine's frame while it is suspended.
core::AsyncCommandResult connect_to_server(std::string server_id) {
  if (auto user = panel::current_user_id(); !user) co_return std::unexpected(std::move(user.error()));
  auto connect = packs::connect_to_server(std::move(server_id));
  auto connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return core::Json{packs::connect_result_json(*connected)};
}

}  // namespace quilm::commands
