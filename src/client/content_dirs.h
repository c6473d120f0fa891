#pragma once
// The folders of game clients' content (Minecraft mods, shader and resource packs, Garry's Mod addons).
// Folders are only named here, never created; callers that write into one create it first.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::base::json {
class Writer;
}

namespace quilm::client {

// $HOME/.minecraft; none when HOME is unset or not valid UTF-8. Its existence is not tested.
std::optional<std::filesystem::path> minecraft_dir();

// steamapps/common/GarrysMod/garrysmod/addons in the first Steam library that holds it, else that path
// under Steam's root whether it exists or not; none without Steam.
std::optional<std::filesystem::path> gmod_addons_dir();

// FiveM has no Linux client: always none.
std::optional<std::filesystem::path> fivem_plugins_dir();

// The content folder by engine name (Unicode lower-cased, then "gmod", "garrysmod", "garry's mod",
// "fivem" or "minecraft" exactly) and category (exact; none counts as "mod", which matters only for
// Minecraft: "shader"/"shaderpack" -> shaderpacks, "resource-pack"/"resourcepack"/"texture-pack" ->
// resourcepacks, anything else -> mods). None for any other engine or a missing base folder.
std::optional<std::filesystem::path> client_content_dir(std::string_view engine,
                                                        std::optional<std::string_view> category);

// The folder under a game server's install folder that its mod loader reads content of `category` from:
// for Minecraft the client's folder name for that category ("mods", "shaderpacks", "resourcepacks", by
// the rule above); none, the install folder itself, for every other engine.
std::optional<std::string_view> server_content_subfolder(std::string_view engine,
                                                         std::optional<std::string_view> category);

// All content folders of one game client, as text.
struct GameClientPaths {
  std::optional<std::string> mods;
  std::optional<std::string> resource_packs;
  std::optional<std::string> shaders;
  std::optional<std::string> addons;
  std::optional<std::string> plugins;
};

// The folders for a server's engine name (Unicode lower-cased, exact match as above).
GameClientPaths game_client_paths(std::string_view engine);

// The folders of the server's game client, or "Server not found: {server_id}".
std::expected<GameClientPaths, std::string> get_game_client_paths(std::string_view server_id);

// The five keys in order, nulls written.
void write_game_client_paths(base::json::Writer& w, const GameClientPaths& paths);

}  // namespace quilm::client
