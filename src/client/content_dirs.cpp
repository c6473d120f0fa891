/*
 * Maps a server's engine name, and for Minecraft a content category, to the folders where the
 * player's own game client keeps its content. Each public lookup first reduces the engine to a
 * Client value and then works out the path from the home folder or the Steam root. An empty
 * optional means that no folder is known, and it is passed on as such instead of becoming an
 * error; only an unknown server id gives one. Nothing here creates a folder.
 */
#include "client/content_dirs.h"

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/lower_case.h"
#include "base/utf8.h"
#include "client/steam_libraries.h"
#include "platform/app_dirs.h"
#include "platform/steam_roots.h"
#include "server/registry.h"

namespace quilm::client {
namespace {

namespace fs = std::filesystem;

// A new client needs a case in both client_content_dir and game_client_paths, which switch over
// this separately.
enum class Client { gmod, fivem, minecraft, none };

Client client_of(std::string_view engine) {
  // Case does not matter, so "GMod" and "Garry's Mod" both give gmod. Other spellings fall through
  // to none.
  const std::string name = base::unicode_lower(engine);
  if (name == "gmod" || name == "garrysmod" || name == "garry's mod") return Client::gmod;
  if (name == "fivem") return Client::fivem;
  if (name == "minecraft") return Client::minecraft;
  return Client::none;
}

// Categories outside the shader and resource pack names, unknown ones included, land in "mods".
// The views point at string literals, so callers may keep them.
std::string_view minecraft_subfolder(std::string_view category) {
  if (category == "shader" || category == "shaderpack") return "shaderpacks";
  if (category == "resource-pack" || category == "resourcepack" || category == "texture-pack") return "resourcepacks";
  return "mods";
}

std::optional<std::string> as_text(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  // Bytes that are not UTF-8 get replaced, so the result is fit for output but may not name the
  // same folder when turned back into a path.
  return base::utf8_lossy(folder->native());
}

}  // namespace

std::optional<fs::path> minecraft_dir() {
  auto home = platform::home_dir();
  // A home folder that is not valid UTF-8 counts as none, so as_text never alters the part of the
  // path that comes from it.
  if (!home || !base::is_utf8(home->native())) return std::nullopt;
  return *home / ".minecraft";
}

std::optional<fs::path> gmod_addons_dir() {
  auto root = platform::steam_root();
  if (!root) return std::nullopt;
  const fs::path tail = fs::path("steamapps") / "common" / "GarrysMod" / "garrysmod" / "addons";
  // The game may sit in a library on another drive, so the libraries are searched first. With no
  // match, the path under the main Steam root is returned, whether or not it exists.
  return find_in_steam_libraries(*root, tail).value_or(*root / tail);
}

// Both fivem cases below therefore come out empty: client_content_dir gives nothing, and
// game_client_paths leaves plugins and mods unset.
std::optional<fs::path> fivem_plugins_dir() { return std::nullopt; }

std::optional<fs::path> client_content_dir(std::string_view engine, std::optional<std::string_view> category) {
  switch (client_of(engine)) {
    case Client::gmod:
      return gmod_addons_dir();
    case Client::fivem:
      return fivem_plugins_dir();
    case Client::minecraft:
      // A missing category counts as "mod", giving ".minecraft/mods"; "shader" gives
      // ".minecraft/shaderpacks".
      if (auto dir = minecraft_dir()) return *dir / minecraft_subfolder(category.value_or("mod"));
      return std::nullopt;
    case Client::none:
      break;
  }
  return std::nullopt;
}

// The result is relative, to be joined to a server's folder by the caller. It shares
// minecraft_subfolder with the client side, so a category has the same folder name in both places.
std::optional<std::string_view> server_content_subfolder(std::string_view engine,
                                                         std::optional<std::string_view> category) {
  if (client_of(engine) != Client::minecraft) return std::nullopt;
  return minecraft_subfolder(category.value_or("mod"));
}

GameClientPaths game_client_paths(std::string_view engine) {
  GameClientPaths paths;
  switch (client_of(engine)) {
    case Client::gmod:
      paths.addons = as_text(gmod_addons_dir());
      // mods is filled for every known client, so a caller can use it without knowing the engine;
      // here it repeats addons.
      paths.mods = paths.addons;
      break;
    case Client::fivem:
      paths.plugins = as_text(fivem_plugins_dir());
      paths.mods = paths.plugins;
      break;
    case Client::minecraft:
      // Without a usable home folder all three fields stay empty together.
      if (auto dir = minecraft_dir()) {
        paths.mods = as_text(*dir / "mods");
        paths.resource_packs = as_text(*dir / "resourcepacks");
        paths.shaders = as_text(*dir / "shaderpacks");
      }
      break;
    case Client::none:
      break;
  }
  return paths;
}

// Looks up the engine by server id. A server with an unrecognised engine is no error: it yields
// paths with every field empty.
std::expected<GameClientPaths, std::string> get_game_client_paths(std::string_view server_id) {
  auto server = server::registry_get(server_id);
  if (!server) return std::unexpected(fmt::format("Server not found: {}", server_id));
  return game_client_paths(server->engine);
}

// These keys are what readers of the JSON see, and resourcePacks differs from its field's name, so
// renaming a field must leave them unchanged.
void write_game_client_paths(base::json::Writer& w, const GameClientPaths& paths) {
  w.begin_object()
      .field("mods", paths.mods)
      .field("resourcePacks", paths.resource_packs)
      .field("shaders", paths.shaders)
      .field("addons", paths.addons)
      .field("plugins", paths.plugins)
      .end_object();
}

}  // namespace quilm::client
