#pragma once
// Where the SteamCMD program is.

#include <string>

namespace quilm::platform {

// The SteamCMD program: the first that exists of `steamcmd` on PATH (its full path),
// ~/.steam/steamcmd/steamcmd.sh and /usr/games/steamcmd; "steamcmd" when none does. Never fails.
std::string find_steamcmd();

}  // namespace quilm::platform
