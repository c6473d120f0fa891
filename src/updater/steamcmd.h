#pragma once
// The SteamCMD side of updates: the installed build id of an application manifest, and the program path.

#include <optional>
#include <string>
#include <string_view>

namespace quilm::updater {

// The value of the first "buildid" line (key in any letter case) of an application manifest's text.
std::optional<std::string> read_build_id(std::string_view manifest);

// The SteamCMD program: the first that exists of `steamcmd` on PATH (its full path),
// ~/.steam/steamcmd/steamcmd.sh and /usr/games/steamcmd; "steamcmd" when none does. Never fails.
std::string find_steamcmd();

}  // namespace quilm::updater
