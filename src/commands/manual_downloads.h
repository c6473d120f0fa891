/*
 * Declares the command that needs a signed-in user and answers in JSON.
 */
#pragma once
// Manual-download import.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult import_manual_downloads(const std::string& server_id);

}  // namespace quilm::commands
