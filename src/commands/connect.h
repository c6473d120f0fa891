#pragma once
// Connect flow and game-client paths.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::AsyncCommandResult connect_to_server(std::string server_id);
core::CommandResult get_game_client_paths(const std::string& server_id);

}  // namespace quilm::commands
