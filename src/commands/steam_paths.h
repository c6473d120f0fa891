/*
 * Declares folder detection for one engine or for all at once, both called synchronously.
 */
#pragma once
// Game folder detection.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult detect_game_folder(const std::string& engine);
core::CommandResult detect_all_game_folders();

}  // namespace quilm::commands
