#pragma once
// The Minecraft console "list" query over Source RCON, with a deadline on each network step.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "monitor/probe_a2s.h"

namespace quilm::monitor {

inline constexpr std::chrono::milliseconds kRconStepTimeout{5000};

// Counts of a "There are N of a max of M players online…" reply; 0 and 0 in any other wording.
PlayerCounts parse_minecraft_list(std::string_view text);

// The counts in the console's reply packet to "list": its body with the NUL bytes around it removed,
// read by parse_minecraft_list; "response too short" for a reply under 12 bytes.
std::expected<PlayerCounts, std::string> parse_minecraft_list_reply(std::string_view reply);

// Connect, authenticate (always: an empty body without a password), send "list", read the reply.
// Each step has `step_limit`: "connect timeout", "auth write timeout", "auth read timeout",
// "cmd write timeout", "cmd read timeout"; "RCON auth failed — wrong password" when the server answers
// the authentication with id -1; "response too short" for a reply under 12 bytes.
asio::awaitable<std::expected<PlayerCounts, std::string>> query_minecraft_list(
    std::string host, std::uint16_t port, std::optional<std::string> password,
    std::chrono::milliseconds step_limit = kRconStepTimeout);

}  // namespace quilm::monitor
