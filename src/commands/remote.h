/*
 * Declares the remote console commands: sending is a coroutine because it waits for the network,
 * while the two password commands return directly.
 */
#pragma once
// Remote-console commands and console passwords.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::AsyncCommandResult send_rcon_command(std::string server_id, std::string command);
core::CommandResult save_rcon_password(const std::string& server_id, const std::string& password);
core::CommandResult get_rcon_password(const std::string& server_id);

}  // namespace quilm::commands
