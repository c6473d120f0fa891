#pragma once
// Update check, update and rollback commands.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::AsyncCommandResult check_server_update(std::string server_id);
core::AsyncCommandResult apply_server_update(std::string server_id);
core::AsyncCommandResult rollback_server(std::string server_id);

}  // namespace quilm::commands
