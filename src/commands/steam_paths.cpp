#include "commands/steam_paths.h"

namespace quilm::commands {

core::CommandResult detect_game_folder(const std::string& engine) {
  (void)engine;
  return core::not_available("detect_game_folder");
}

core::CommandResult detect_all_game_folders() { return core::not_available("detect_all_game_folders"); }

}  // namespace quilm::commands
