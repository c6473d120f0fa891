#pragma once
// The Source engine A2S_INFO query over UDP: the request, the reply walk and the query itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quilm::monitor {

// Players on the server and its player slots; 0 where not obtained.
struct PlayerCounts {
  std::uint32_t players = 0;
  std::uint32_t max_players = 0;

  bool operator==(const PlayerCounts&) const = default;
};

inline constexpr std::chrono::milliseconds kA2sReplyTimeout{3000};
inline constexpr std::size_t kA2sReplyBuffer = 1400;
inline constexpr std::uint16_t kA2sDefaultPort = 27015;

// FF FF FF FF 54 "Source Engine Query" 00 (25 bytes).
std::string a2s_info_request();
// The request followed by the 4 challenge bytes of an S2C_CHALLENGE reply.
std::string a2s_info_request(std::string_view challenge);

// The 4 challenge bytes when the reply is an S2C_CHALLENGE (FF FF FF FF 41 + 4 bytes).
std::optional<std::string> a2s_challenge(std::string_view reply);

// Walks header, type, protocol, four NUL-terminated strings and the application id to the players and
// max.-players bytes; anything after them is ignored. "response too short" when the reply ends first.
std::expected<PlayerCounts, std::string> parse_a2s_info_reply(std::string_view reply);

// One A2S_INFO exchange with host:port. A challenge reply is answered once with the challenge
// appended. The reply must arrive within `limit` of the first send ("timeout"); socket errors give
// their own text, a name that resolves to nothing "could not resolve to any address".
boost::asio::awaitable<std::expected<PlayerCounts, std::string>> query_a2s_info(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit = kA2sReplyTimeout);

}  // namespace quilm::monitor
