#pragma once
// Opening URLs and deep links with the system's handler (in place of ShellExecuteExW): GIO's default
// handler for the URI's scheme, never a shell.

#include <expected>
#include <filesystem>
#include <string>

namespace quilm::platform {

// The error is the system's text.
std::expected<void, std::string> open_url(const std::string& url);

// Shows the folder that holds `path` in the file manager, with the item selected where supported.
std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace quilm::platform
