#pragma once
// Reading a Source RCON server's replies from a connection, packet by packet: the authentication
// verdict, and the whole answer to a command sent with encode_rcon_command_with_marker. The console
// client and the Minecraft status probe share these, each with its own texts.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "remote/rcon_packet.h"

namespace quilm::remote {

// What a caller calls the failures that are not a socket error's own text.
struct RconWording {
  std::string_view refused;         // a reply to the authentication with id -1
  std::string_view invalid;         // any other reply to it, one cut off, or the peer closing first
  std::string_view auth_timeout;    // no reply to the authentication by the deadline
  std::string_view answer_timeout;  // nothing of the answer by the deadline
};

// Reads until the authentication reply has arrived or `deadline` passes: nothing when the reply
// carries the authentication's request id, else the failure's text. Bytes that follow the reply stay
// in `reader`.
boost::asio::awaitable<std::optional<std::string>> read_rcon_auth_reply(boost::asio::ip::tcp::socket& socket,
                                                                 RconPacketReader& reader,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 const RconWording& wording);

// Collects the answer to a command: the bodies of its packets, in order (see RconAnswer), until the
// marker's reply, the cap, kAnswerQuietGap of silence once the answer has begun, the deadline once it
// has begun, or the peer closing or resetting the connection. Failures: the answer timeout, "Invalid
// RCON packet size: {}", a read error's text.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> read_rcon_answer(
    boost::asio::ip::tcp::socket& socket, RconPacketReader& reader, std::chrono::steady_clock::time_point deadline,
    const RconWording& wording);

}  // namespace quilm::remote
