/*
 * Lists the folders where Steam may be installed and picks the first that exists.
 */
#include "platform/steam_roots.h"

#include "platform/app_dirs.h"

namespace quilm::platform {

std::vector<std::filesystem::path> steam_root_candidates() {
  std::vector<std::filesystem::path> out;
  const auto home = home_dir();
  if (home) {
    out.push_back(*home / ".steam" / "root");
    out.push_back(*home / ".steam" / "steam");
  }
  // Added between the HOME entries because the order is the priority.
  if (auto data = roaming_app_data_dir()) out.push_back(*data / "Steam");
  if (home) out.push_back(*home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam");
  return out;
}

std::optional<std::filesystem::path> steam_root() {
  for (auto& candidate : steam_root_candidates()) {
    std::error_code ec;
    // The error_code overload does not throw: a candidate that cannot be examined counts as absent
    // and the next is tried.
    if (std::filesystem::exists(candidate, ec)) return std::move(candidate);
  }
  return std::nullopt;
}

}  // namespace quilm::platform
