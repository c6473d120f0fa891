#include "updater/steamcmd.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "base/utf8.h"
#include "platform/app_dirs.h"

namespace quilm::updater {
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

std::optional<std::string> read_build_id(std::string_view manifest) {
  while (!manifest.empty()) {
    auto newline = manifest.find('\n');
    auto line = base::trim_white_space(manifest.substr(0, newline));
    manifest = newline == std::string_view::npos ? std::string_view() : manifest.substr(newline + 1);
    std::string lower(line);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (lower.find("\"buildid\"") == std::string::npos) continue;
    auto last = line.rfind('"');
    if (last == std::string_view::npos || last == 0) continue;
    auto before = line.rfind('"', last - 1);
    if (before == std::string_view::npos) continue;
    auto value = base::trim_white_space(line.substr(before + 1, last - before - 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string find_steamcmd() {
  if (auto on_path = search_path("steamcmd")) return *on_path;
  std::vector<std::filesystem::path> candidates;
  if (auto home = platform::home_dir()) candidates.push_back(*home / ".steam" / "steamcmd" / "steamcmd.sh");
  candidates.emplace_back("/usr/games/steamcmd");
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate.string();
  }
  return "steamcmd";
}

}  // namespace quilm::updater
