/*
 * Runs one command on a server's console: it works out the address, fetches the password off the
 * runtime's workers, then hands both to the client picked by protocol. The client's result is
 * passed on unchanged.
 */
#include "remote/send_rcon.h"

#include "core/runtime.h"
#include "remote/console_clients.h"
#include "remote/rcon_password.h"

namespace quilm::remote {

namespace {

using ConsoleClient = boost::asio::awaitable<ConsoleResult> (*)(ConsoleTarget, std::optional<std::string>, std::string);

ConsoleClient client_for(server::RconProtocol protocol) {
  using server::RconProtocol;
  switch (protocol) {
    case RconProtocol::fivem_txadmin:
      // The wrapper is needed because a function pointer carries no default arguments, so
      // read_limit has to be filled in by a direct call. It captures nothing, which lets it
      // convert to the pointer type.
      return [](ConsoleTarget target, std::optional<std::string> password, std::string command) {
        return fivem_console_command(std::move(target), std::move(password), std::move(command));
      };
    case RconProtocol::sdtd_telnet:
      return [](ConsoleTarget target, std::optional<std::string> password, std::string command) {
        return telnet_console_command(std::move(target), std::move(password), std::move(command));
      };
    case RconProtocol::rest:
      // Has exactly the three parameters, so it needs no wrapper.
      return rest_console_command;
    case RconProtocol::source_rcon:
    case RconProtocol::minecraft_rcon:
    case RconProtocol::vrising_rcon:
    case RconProtocol::valheim_rcon:
    case RconProtocol::palworld_rcon:
      // These protocols share the Source client returned below the switch.
      break;
  }
  return [](ConsoleTarget target, std::optional<std::string> password, std::string command) {
    return source_rcon_command(std::move(target), std::move(password), std::move(command));
  };
}

}  // namespace

// The configuration is taken by value so that it lives in the coroutine's frame; the password
// lookup refers to it while this coroutine is suspended.
boost::asio::awaitable<std::expected<std::string, std::string>> send_rcon_command(server::ServerConfig server,
                                                                           std::string command) {
  ConsoleTarget target{server.remote.host.empty() ? std::string("127.0.0.1") : server.remote.host, server.rcon.port};
  // The credential store is read on the blocking pool, not on a runtime worker.
  auto read_password = [&server] { return rcon_password(server.id); };
  auto password = co_await core::spawn_blocking(std::move(read_password));
  auto send = client_for(server.rcon.protocol)(std::move(target), std::move(password), std::move(command));
  // The client starts running only at this await, and an awaitable can be awaited only as an
  // rvalue, hence the move.
  co_return co_await std::move(send);
}

}  // namespace quilm::remote
