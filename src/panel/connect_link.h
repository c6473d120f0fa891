#pragma once
// The guard for connect links that the panel hands out (a server's `connectUrl`).

#include <cstddef>
#include <string_view>

namespace quilm::panel {

inline constexpr std::size_t kMaxConnectLinkBytes = 2048;

// True for the empty text, and for a link of at most 2048 bytes without control characters or white
// space that parses as a URL and begins with "steam://connect/", "steam://run/", "fivem://connect/",
// "minecraft://" or "https://" (letter case counting).
bool check_connect_link(std::string_view link);

}  // namespace quilm::panel
