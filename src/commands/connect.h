#pragma once
// Connect flow.

#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::AsyncCommandResult connect_to_server(std::string server_id);

}  // namespace quilm::commands
