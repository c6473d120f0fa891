#pragma once
// Metrics, status and player-list commands.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult get_metrics();
core::CommandResult get_server_status(const std::string& id);
core::AsyncCommandResult get_player_list(std::string server_id);

}  // namespace quilm::commands
