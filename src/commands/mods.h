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
// {"updates": [mod ids], "failed": [{"id", "error"}]}: the mods behind, and each lookup that failed.
core::AsyncCommandResult check_mod_updates(std::string server_id);
core::AsyncCommandResult download_mod(std::string server_id, std::string mod_id);
// The enabled Modrinth mods downloaded, one by one: {"installed": [{"id", "fileName", "folder"}],
// "failed": [{"id", "error"}]}.
core::AsyncCommandResult install_server_mods(std::string server_id);

}  // namespace quilm::commands
