/*
 * Answers where a game client is installed, as text. A name is lower-cased into a key, looked up
 * in the shared cache and, on a miss, searched for on disk; a folder found is stored under that
 * key before it is returned. Minecraft has its own search, while the Steam games share one driven
 * by their kSteamEngines row.
 */
#include "client/detection.h"
#include "client/detection_cache.h"

#include <filesystem>

#include "base/lower_case.h"
#include "base/utf8.h"
#include "client/engine.h"
#include "client/steam_libraries.h"
#include "platform/app_dirs.h"
#include "platform/steam_roots.h"

namespace quilm::client {
namespace detail {

// A function-local static: built once on the first call, even when threads race for it.
DetectionCache& detection_cache() {
  static DetectionCache instance;
  return instance;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

detail::DetectionCache& cache() { return detail::detection_cache(); }

std::optional<fs::path> minecraft_folder() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  auto folder = *home / ".minecraft";
  std::error_code ec;
  // A test that fails with an error counts as not found, because the error_code overload then
  // returns false.
  if (!fs::exists(folder, ec)) return std::nullopt;
  return folder;
}

std::optional<fs::path> steam_game_folder(const EngineInfo& game) {
  auto root = platform::steam_root();
  if (!root) return std::nullopt;
  auto folder = find_in_steam_libraries(*root, fs::path("steamapps") / "common" / game.folder);
  if (!folder) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(*folder, ec);
  // When links cannot be resolved, the folder found is still returned as built.
  return ec ? std::move(*folder) : canonical;
}

std::optional<fs::path> search(const std::string& key) {
  if (key == "minecraft") return minecraft_folder();
  if (const EngineInfo* game = find_steam_engine(key)) return steam_game_folder(*game);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> detect_engine_folder(std::string_view engine) {
  const std::string key = base::ascii_lower(engine);
  if (auto cached = cache().find(key)) return cached;
  auto folder = search(key);
  if (!folder) return std::nullopt;
  std::string text = base::utf8_lossy(folder->native());
  cache().store(key, text);
  return text;
}

std::vector<DetectedFolder> detect_all_game_folders() {
  std::vector<DetectedFolder> found;
  auto add = [&](std::string_view engine) {
    if (auto folder = detect_engine_folder(engine)) found.push_back({std::string(engine), std::move(*folder)});
  };
  add("minecraft");
  // With Steam present, each game not yet cached reads the library list again.
  for (const auto& game : kSteamEngines) add(game.id);
  return found;
}

}  // namespace quilm::client
