#include "remote/send_rcon.h"

#include <fmt/format.h>

#include "core/runtime.h"
#include "db/database.h"
#include "panel/gates.h"
#include "remote/console_clients.h"
#include "remote/rcon_password.h"
#include "server/registry.h"

namespace quilm::remote {

namespace {

using ConsoleClient = asio::awaitable<ConsoleResult> (*)(ConsoleTarget, std::optional<std::string>, std::string);

ConsoleClient client_for(server::RconProtocol protocol) {
  using server::RconProtocol;
  switch (protocol) {
    case RconProtocol::fivem_txadmin:
      return fivem_console_command;
    case RconProtocol::sdtd_telnet:
      return telnet_console_command;
    case RconProtocol::rest:
      return rest_console_command;
    case RconProtocol::source_rcon:
    case RconProtocol::minecraft_rcon:
    case RconProtocol::vrising_rcon:
    case RconProtocol::valheim_rcon:
    case RconProtocol::palworld_rcon:
      break;
  }
  return source_rcon_command;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> send_rcon_command(std::string server_id,
                                                                           std::string command) {
  auto user = panel::require_server_permission("rcon.access", server_id);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (command.size() > kMaxRconCommandBytes) {
    co_return std::unexpected(fmt::format("Command too long (max {} bytes for RCON)", kMaxRconCommandBytes));
  }
  auto server = server::registry_get(server_id);
  if (!server) co_return std::unexpected(fmt::format("Server not found: {}", server_id));

  ConsoleTarget target{server->remote.host.empty() ? std::string("127.0.0.1") : server->remote.host,
                       server->rcon.port};
  // Recorded before any network work, so a failed attempt is on record too.
  db::record_audit(*user, db::audit::kRconCommand, server_id, first_chars(command, kAuditDetailChars));

  // The credential store is read on the blocking pool, not on a runtime worker.
  auto read_password = [&server_id] { return rcon_password(server_id); };
  auto password = co_await core::spawn_blocking(std::move(read_password));
  auto send = client_for(server->rcon.protocol)(std::move(target), std::move(password), std::move(command));
  co_return co_await std::move(send);
}

}  // namespace quilm::remote
