#pragma once
// The setup step: brings up the back end's shared state once, on the main thread, after the shell
// has created the main window and before the first command is handled.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quilm::app {

// The shell's path service: how the two folders the setup step needs are resolved.
struct SetupPaths {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
};

// The application-data folder: the roaming app-data folder followed by the identifier folder
// ("com.cindermoorex.quilm"); an error when there is no roaming app-data folder.
std::expected<std::filesystem::path, std::string> default_app_data_dir();

// The Linux path service: the folder above and the executable's folder as the resource directory,
// or `resource_dir_override` when given (the headless bridge's --resource-dir, tests).
SetupPaths default_setup_paths(std::optional<std::filesystem::path> resource_dir_override = std::nullopt);

// In this order: resolve the app-data folder, create it with its parents (the folder itself 0700, or
// tightened to owner-only when looser), init_db on it, resolve the resource directory,
// load_server_registry, overlay the cached panel rows (load_server_cache + apply_panel_servers, never
// fails), start the monitor loop detached.
//
// Returns an error (the I/O error's text) only when the app-data folder cannot be created; the
// caller then panics with "Failed to setup app: {}". Every other failure panics here:
//   "failed to get app data dir: {}", "failed to init database: {}", "resource dir: {}",
//   "failed to init server registry: {}".
// Runs once per process.
std::expected<void, std::string> setup_app(const SetupPaths& paths = default_setup_paths());

}  // namespace quilm::app
