/*
 * Answers questions about game folders on this machine as JSON, passing on what the client
 * functions return. A game folder that is not found is a normal answer, null or a left-out entry,
 * while a failed path lookup for a server is an error.
 */
#include "commands/client_paths.h"

#include "base/json_write.h"
#include "client/content_dirs.h"
#include "client/detection.h"
#include "panel/gates.h"

namespace quilm::commands {

core::CommandResult get_game_client_paths(const std::string& server_id) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(user.error());
  auto paths = client::get_game_client_paths(server_id);
  if (!paths) return std::unexpected(paths.error());
  base::json::Writer w;
  client::write_game_client_paths(w, *paths);
  return core::Json{w.take()};
}

core::CommandResult detect_game_folder(const std::string& engine) {
  auto folder = client::detect_engine_folder(engine);
  if (!folder) return core::json_null();
  return core::Json{base::json::quote(*folder)};
}

core::CommandResult detect_all_game_folders() {
  base::json::Writer w;
  w.array([&] {
    // Games not found have no entry, so with none installed the answer is an empty array.
    for (const auto& found : client::detect_all_game_folders()) {
      w.begin_object().field("engine", found.engine).field("path", found.path).end_object();
    }
  });
  return core::Json{w.take()};
}

}  // namespace quilm::commands
