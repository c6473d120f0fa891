#pragma once
// The SteamCMD side of updates: the installed build id of an application manifest.

#include <optional>
#include <string>
#include <string_view>

namespace quilm::updater {

// The value of the first "buildid" line (key in any letter case) of an application manifest's text.
std::optional<std::string> read_build_id(std::string_view manifest);

}  // namespace quilm::updater
