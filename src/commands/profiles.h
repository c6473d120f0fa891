/*
 * Declares the commands that list, create and activate the configuration profiles of a server; all
 * three run to their end before they return.
 */
#pragma once
// Configuration profile commands.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult list_profiles(const std::string& server_id);
core::CommandResult create_profile(const std::string& server_id, const std::string& name,
                                   const std::string& config_json);
core::CommandResult activate_profile(const std::string& profile_id);

}  // namespace quilm::commands
