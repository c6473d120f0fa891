#pragma once
// Per-user folders and names in place of the Windows known folders and environment variables.

#include <filesystem>
#include <optional>
#include <string>

namespace quilm::platform {

// Roaming app data (%APPDATA%): $XDG_DATA_HOME, else $HOME/.local/share; none when neither is set.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Local app data (%LOCALAPPDATA%): $XDG_CACHE_HOME, else $HOME/.cache; none when neither is set.
std::optional<std::filesystem::path> local_app_data_dir();

// The Downloads known folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_dir();

// The user's home folder ($HOME); none when unset.
std::optional<std::filesystem::path> home_dir();

// The login name (%USERNAME%); none when it cannot be determined.
std::optional<std::string> login_name();

// The folder of the running executable (the resource directory).
std::optional<std::filesystem::path> executable_dir();

}  // namespace quilm::platform
