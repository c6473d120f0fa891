#pragma once
// Where Steam lives on Linux, in place of its registry values.

#include <filesystem>
#include <optional>
#include <vector>

namespace quilm::platform {

// The places Steam's root may be, in order: ~/.steam/root, ~/.steam/steam, roaming_app_data_dir()/Steam
// and the Flatpak's ~/.var/app/com.valvesoftware.Steam/.local/share/Steam (those under HOME only when
// HOME is set).
std::vector<std::filesystem::path> steam_root_candidates();

// The first candidate that exists (a link counts through its target), as built; none when none does.
std::optional<std::filesystem::path> steam_root();

}  // namespace quilm::platform
