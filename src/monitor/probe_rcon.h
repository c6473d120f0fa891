#pragma once
// The Minecraft console "list" query over Source RCON, with a deadline on each network step.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "monitor/probe_a2s.h"

namespace quilm::monitor {

inline constexpr std::chrono::milliseconds kRconStepTimeout{5000};

// Counts of a "There are N of a max of M players online…" reply; 0 and 0 in any other wording.
PlayerCounts parse_minecraft_list(std::string_view text);

// The counts in the console's answer to "list" (the bodies of its reply packets): the bodies joined,
// with the NUL bytes around the text removed, read by parse_minecraft_list; "response too short" when
// no whole packet came.
std::expected<PlayerCounts, std::string> parse_minecraft_list_answer(const std::vector<std::string>& bodies);

// Connect, authenticate (always: an empty body without a password) and wait for the confirmation, send
// "list" with the end marker, collect the answer's packets. Each step has `step_limit`: "connect
// timeout", "auth write timeout", "auth read timeout", "cmd write timeout", "cmd read timeout";
// "RCON auth failed — wrong password" when the server answers the authentication with id -1,
// "RCON auth failed — invalid reply" for any other reply; "Invalid RCON packet size: {}"; "response too
// short" when no whole packet came.
boost::asio::awaitable<std::expected<PlayerCounts, std::string>> query_minecraft_list(
    std::string host, std::uint16_t port, std::optional<std::string> password,
    std::chrono::milliseconds step_limit = kRconStepTimeout);

}  // namespace quilm::monitor
