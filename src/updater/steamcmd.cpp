#include "updater/steamcmd.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "platform/app_dirs.h"

namespace quilm::updater {
namespace {

// Length of a Unicode White_Space character at the start (or, with `back`, the end) of `s`; 0 if none.
std::size_t white_space_at(std::string_view s, bool back) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  if (s.empty()) return 0;
  char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto ws : kMultiByte) {
    if (back ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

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
    auto line = trim(manifest.substr(0, newline));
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
    auto value = trim(line.substr(before + 1, last - before - 1));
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
