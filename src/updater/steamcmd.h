#pragma once
// The SteamCMD side of updates: the installed build id of an application manifest, and what a failed
// run is reported with.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::updater {

// The value of the first "buildid" line (key in any letter case) of an application manifest's text.
std::optional<std::string> read_build_id(std::string_view manifest);

// How many of the last lines of standard output a failed run quotes.
inline constexpr std::size_t kSteamCmdQuotedLines = 5;

// What a failed run is reported with: its standard error as written; when that is empty, the last
// kSteamCmdQuotedLines lines of its standard output that are not blank (SteamCMD prints its "ERROR! …"
// lines there), joined by "\n", without their line ends.
std::string steamcmd_failure_detail(std::string_view err, std::string_view out);

}  // namespace quilm::updater
