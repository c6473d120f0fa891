#pragma once
// Game-folder detection and game-client paths.

#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult get_game_client_paths(const std::string& server_id);
core::CommandResult detect_game_folder(const std::string& engine);
core::CommandResult detect_all_game_folders();

}  // namespace quilm::commands
