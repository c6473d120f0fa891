/*
 * Declares the commands that read and write one setting by its key, both without suspending.
 */
#pragma once
// Settings commands.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult get_setting(const std::string& key);
core::CommandResult set_setting(const std::string& key, const std::string& value);

}  // namespace quilm::commands
