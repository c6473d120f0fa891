#pragma once
// Server mod commands and the download page.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_result.h"

namespace quilm::commands {

core::CommandResult list_mods(const std::string& server_id);
core::CommandResult toggle_mod(const std::string& server_id, const std::string& mod_id, bool enabled);
core::CommandResult open_download_page(const std::string& url);
core::AsyncCommandResult check_mod_updates(std::string server_id);
core::AsyncCommandResult download_mod(std::string server_id, std::string mod_id);
// The file names written for the enabled Modrinth mods; when there were mods to download and none was
// written, the first download's error.
core::AsyncCommandResult install_server_mods(std::string server_id);

}  // namespace quilm::commands
