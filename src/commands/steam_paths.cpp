/*
 * Wraps the client's game folder detection as JSON answers, with no user check or database access.
 */
#include "commands/steam_paths.h"

#include "base/json_write.h"
#include "client/detection.h"

namespace quilm::commands {

core::CommandResult detect_game_folder(const std::string& engine) {
  auto folder = client::detect_engine_folder(engine);
  // Finding no folder is a normal answer, null, and not an error.
  if (!folder) return core::json_null();
  return core::Json{base::json::quote(*folder)};
}

// When nothing is found the answer is an empty array.
core::CommandResult detect_all_game_folders() {
  base::json::Writer w;
  w.array([&] {
    for (const auto& found : client::detect_all_game_folders()) {
      w.begin_object().field("engine", found.engine).field("path", found.path).end_object();
    }
  });
  return core::Json{w.take()};
}

}  // namespace quilm::commands
