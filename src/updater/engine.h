#pragma once
// Bringing a managed server's installed files up to date from the source its definition names:
// SteamCMD, FiveM's recommended Linux artifact, a GitHub release asset, a Modrinth project's primary
// file; `custom` has no automated procedure. Every client follows https redirects only, with a 30 s
// limit on each whole JSON exchange; downloads are capped at 500,000,000 bytes and end on a 30 s stall,
// not on a total time. Temporary files live in TMPDIR under fresh UUIDs and are gone when the call ends.

#include <expected>
#include <string>
#include <string_view>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/definitions.h"
#include "updater/install_dir.h"

namespace quilm::updater {

struct UpdateFailure {
  std::string text;  // the message the page shows ("No install path for {}", "Download failed: {}" …)
  // The procedure may have changed the install folder before it failed: SteamCMD ran, or the
  // extraction began. Downloads and file placements change nothing until they are complete.
  bool install_changed = false;
};

// What a successful update installed: the version it brought, when the source names one (FiveM's
// recommended build, the Modrinth version_number, the GitHub release's tag_name, the build id of the
// SteamCMD manifest afterwards).
struct Installed {
  std::optional<std::string> version;
};

// Each line SteamCMD prints while it updates a server, as it prints it: {"serverId": id, "line": text}.
inline constexpr std::string_view kServerJobOutputEvent = "server-job-output";

// `new_names` hears of each name made in the install folder where nothing stood, before it is made
// (SteamCMD writes on its own and tells nothing).
boost::asio::awaitable<std::expected<Installed, UpdateFailure>> apply_update(server::ServerConfig config,
                                                                            NewNameLog new_names = {});

// The file name an asset or file name stands for: its last component read as a Windows path (both
// "/" and "\" separate, "." components are ignored). None when there is no final normal component:
// empty, only a root, drive or share, or ending in "..".
std::optional<std::string> file_name_of(std::string_view name);

}  // namespace quilm::updater
