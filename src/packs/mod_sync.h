#pragma once
// The connect flow's pass over a Minecraft server's enabled Modrinth mods: each mod whose newest file
// is already, byte for byte, in the folder its download writes to (mod_destination_folder: the mods,
// shaderpacks or resourcepacks folder of the player's Minecraft) is skipped; every other one is downloaded.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/sqlite.h"
#include "server/definitions.h"

namespace quilm::packs {

struct ModrinthMod {
  std::string id;
  std::string name;

  bool operator==(const ModrinthMod&) const = default;
};

// The definition's mods whose source is "modrinth" (exactly) and that are enabled (the stored mod
// state, else the definition's flag), in order. The caller holds the connection for the walk.
std::vector<ModrinthMod> enabled_modrinth_mods(const server::ServerConfig& config, db::Connection& conn,
                                               std::string_view server_id);

// Raises the install-progress event with a message for each mod ("skipped", or "downloading" then
// "done" or "error" with the download's text). Never fails: a server gone from the registry, no
// mods folder, or no HTTP client ends the pass without a word.
boost::asio::awaitable<void> sync_client_mods(std::string server_id);

}  // namespace quilm::packs
