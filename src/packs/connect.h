#pragma once
// The player's connect action: the client mod pack and mods of a Minecraft server brought up to date,
// then the game's connect link opened with the system's handler.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "packs/client_pack.h"

namespace quilm::packs {

struct ConnectResult {
  std::optional<std::string> uri;         // the link opened; none when the pack left files for the user
  std::optional<ModpackOutcome> modpack;  // none unless a Minecraft server's pack was installed

  bool operator==(const ConnectResult&) const = default;
};

// {"uri","modpack"} in this order.
std::string connect_result_json(const ConnectResult& result);

// The flow for a signed-in user (the caller checks the sign-in), in this order: the server ("Server
// not found: {}"); for a Minecraft server with a mod pack, install_client_pack (its error ends the
// flow; manual or failed files end it with no link); for a Minecraft server with Modrinth mods,
// sync_client_mods; the game port (the first of purpose "game", else the first: "{} has no game port
// configured"); the host trimmed ("{} is not online yet: it has no public address."); build_connect_link;
// the link opened ("Failed to open deep link '{}': {}").
boost::asio::awaitable<std::expected<ConnectResult, std::string>> connect_to_server(std::string server_id);

}  // namespace quilm::packs
