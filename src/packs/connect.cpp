/*
 * Runs the connect action for one server as a sequence of awaited steps, in which a failed step
 * other than the mod sync ends the flow with an error text. The server's configuration decides
 * which steps apply. ConnectResult receives the pack outcome first and the link last, so a result
 * without a link means that pack files are still open.
 */
#include "packs/connect.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/utf8.h"
#include "client/deep_link.h"
#include "client/engine.h"
#include "packs/mod_sync.h"
#include "platform/opener.h"
#include "server/registry.h"

namespace quilm::packs {
namespace {

// The pointer leads into `ports`. With query 27015 listed before game 25565 it gives 25565;
// without a game entry it gives the first, 27015.
const server::PortDef* game_port(const std::vector<server::PortDef>& ports) {
  const auto game = std::ranges::find(ports, std::string_view("game"), &server::PortDef::purpose);
  if (game != ports.end()) return &*game;
  return ports.empty() ? nullptr : &ports.front();
}

bool has_modrinth_mod(const server::ServerConfig& config) {
  return std::ranges::any_of(config.mods, [](const server::ModEntry& mod) { return mod.source == "modrinth"; });
}

}  // namespace

std::string connect_result_json(const ConnectResult& result) {
  base::json::Writer w;
  w.begin_object().field("uri", result.uri).key("modpack");
  if (result.modpack) {
    write_modpack_outcome(w, *result.modpack);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

boost::asio::awaitable<std::expected<ConnectResult, std::string>> connect_to_server(std::string server_id) {
  const auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected("Server not found: " + server_id);
  const bool minecraft = client::canonical_engine(config->engine) == "minecraft";

  ConnectResult result;
  if (minecraft && config->modpack) {
    auto install = install_client_pack(server_id, config->modpack->manifest_url);
    auto outcome = co_await std::move(install);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    result.modpack = std::move(*outcome);
    // Returned as a value, not an error, so the outcome with its lists reaches the caller while
    // uri stays empty.
    if (!result.modpack->manual.empty() || !result.modpack->failed.empty()) co_return result;
  }
  if (minecraft && has_modrinth_mod(*config)) {
    // The sync's result is not looked at, so connecting goes on whatever it reports.
    auto sync = sync_client_mods(server_id);
    co_await std::move(sync);
  }

  const server::PortDef* port = game_port(config->ports);
  if (port == nullptr) co_return std::unexpected(fmt::format("{} has no game port configured", config->display_name));
  const std::string_view host = base::trim_white_space(config->remote.host);
  if (host.empty())
    co_return std::unexpected(fmt::format("{} is not online yet: it has no public address.", config->display_name));

  auto link = client::build_connect_link({client::canonical_engine(config->engine), std::string(host), port->port, config->client_app_id});
  if (!link) co_return std::unexpected(std::move(link.error()));
  if (auto opened = platform::app_open_url(*link); !opened)
    co_return std::unexpected(fmt::format("Failed to open deep link '{}': {}", *link, opened.error()));
  // Moved only here, after the opener and its error text have read the link.
  result.uri = std::move(*link);
  co_return result;
}

}  // namespace quilm::packs
