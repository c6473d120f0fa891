/*
 * Declares the server commands. Those that start or stop a process are coroutines and take the id
 * by value, so their frame owns it while they wait; the others finish before returning.
 */
#pragma once
// Server list, detail, launch, stop and restart commands.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult list_servers();
core::CommandResult get_server(const std::string& id);
core::CommandResult update_server_install_path(const std::string& id, const std::string& path);
core::CommandResult get_server_logs(const std::string& server_id, std::optional<std::int64_t> limit);
core::AsyncCommandResult launch_server(std::string id);
core::AsyncCommandResult stop_server(std::string id);
core::AsyncCommandResult restart_server(std::string id);

}  // namespace quilm::commands
