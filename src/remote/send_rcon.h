#pragma once
// One console command for a managed server: its console password, then the client of its protocol.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/definitions.h"

namespace quilm::remote {

// The longest command an RCON packet carries.
inline constexpr std::size_t kMaxRconCommandBytes = 4086;

// The console's answer (possibly empty) or one error text.
boost::asio::awaitable<std::expected<std::string, std::string>> send_rcon_command(server::ServerConfig server,
                                                                           std::string command);

}  // namespace quilm::remote
