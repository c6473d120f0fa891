#include "platform/steamcmd.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "platform/app_dirs.h"

namespace quilm::platform {
namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// `name` in the folders of PATH: a file (not a folder) that may be executed.
std::optional<std::string> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // An empty entry would mean the current folder; it is not searched.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string find_steamcmd() {
  if (auto on_path = search_path("steamcmd")) return *on_path;
  std::vector<std::filesystem::path> candidates;
  if (auto home = home_dir()) candidates.push_back(*home / ".steam" / "steamcmd" / "steamcmd.sh");
  candidates.emplace_back("/usr/games/steamcmd");
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate.string();
  }
  return "steamcmd";
}

}  // namespace quilm::platform
