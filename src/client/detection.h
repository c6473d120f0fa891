#pragma once
// Finding installed game clients: Minecraft in the home folder, the Steam games in Steam's libraries.
//
// Found folders are kept in a process-wide cache for the life of the process and never checked again
// (a game found once is still reported after it is uninstalled); misses are searched afresh every time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::client {

struct DetectedFolder {
  std::string engine;
  std::string path;
};

// The install folder of the engine, or none. The name is matched after lower-casing A to Z only, against
// "minecraft" ($HOME/.minecraft, as built) and the ids of kSteamEngines (the game's folder in the first
// Steam library holding it, links resolved); any other name finds nothing without touching the disk.
std::optional<std::string> detect_engine_folder(std::string_view engine);

// The found folders of "minecraft" and of each kSteamEngines row, in that order.
std::vector<DetectedFolder> detect_all_game_folders();

}  // namespace quilm::client
