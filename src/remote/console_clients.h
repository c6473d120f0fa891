#pragma once
// The four remote-console clients. Each call opens its own connection or socket, sends one command and
// answers the console's text or one error text; nothing is retried and nothing is kept.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "remote/answer_limits.h"

namespace quilm::remote {

using ConsoleResult = std::expected<std::string, std::string>;

struct ConsoleTarget {
  std::string host;  // used as given ("127.0.0.1" is filled in by the caller)
  std::uint16_t port = 0;
};

// Source RCON over TCP (also Minecraft, V Rising, Valheim, Palworld): when a password is given,
// authenticates and waits for the server to confirm it; then sends the command with an end marker and
// answers the bodies of its reply packets, joined. `read_limit` bounds the wait for the authentication
// reply and, separately, for the whole answer.
boost::asio::awaitable<ConsoleResult> source_rcon_command(ConsoleTarget target, std::optional<std::string> password,
                                                   std::string command,
                                                   std::chrono::milliseconds read_limit = kConsoleReadTimeout);

// The FiveM out-of-band console over UDP: one "rcon {password} {command}" datagram; the reply datagrams
// that follow one another within kAnswerQuietGap, joined, within `read_limit` of the send.
boost::asio::awaitable<ConsoleResult> fivem_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                     std::string command,
                                                     std::chrono::milliseconds read_limit = kConsoleReadTimeout);

// A line-based telnet console: greeting, optional password line, command line, answer by timing (its
// NUL padding removed): what arrives after the command until 0.8 s pass without a byte of it, within
// `read_limit` of the command in all. What arrived before the command, and lines of the 7
// Days to Die log (see TelnetAnswer), are not part of it.
boost::asio::awaitable<ConsoleResult> telnet_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                      std::string command,
                                                      std::chrono::milliseconds read_limit = kConsoleReadTimeout);

// An HTTP JSON console: POST {"command": …} to http://{host}:{port}/ with an optional bearer token; the
// whole exchange within kConsoleReadTimeout.
boost::asio::awaitable<ConsoleResult> rest_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                    std::string command);

}  // namespace quilm::remote
