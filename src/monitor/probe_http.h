#pragma once
// The HTTP probes: txAdmin's players.json and info.json, the Palworld REST API and the generic REST
// player counts, all through one shared client with a 5-second time-out per request. Status codes
// are not looked at: the body of any response is read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/http.h"

namespace quilm::monitor {

inline constexpr std::chrono::seconds kProbeHttpTimeout{5};

// The process-wide client of the HTTP probes, built on first use; a build failure is a panic
// ("failed to build shared HTTP client").
const base::http::Client& metrics_http_client();

// An optional "+" and then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// ---- txAdmin ----

struct TxAdminInfo {
  std::uint32_t max_players = 0;
  std::optional<std::string> version;

  bool operator==(const TxAdminInfo&) const = default;
};

// Length of a top-level array; 0 for anything else.
std::uint32_t txadmin_player_count(const nlohmann::json& players);
// vars.sv_maxClients (a decimal text, else a non-negative integer) and the text at "server".
TxAdminInfo txadmin_info(const nlohmann::json& info);

// GET http://{host}:{port}/players.json; 0 on any failure.
boost::asio::awaitable<std::uint32_t> fetch_txadmin_players(const std::string& host, std::uint16_t port);
// GET http://{host}:{port}/info.json; maximum 0 and no version on any failure.
boost::asio::awaitable<TxAdminInfo> fetch_txadmin_info(const std::string& host, std::uint16_t port);

// ---- Palworld ----

inline constexpr std::uint16_t kPalworldDefaultPort = 8212;

// Length of the array at "players"; 0 when missing or not an array.
std::uint32_t palworld_player_count(const nlohmann::json& body);

// GET http://{host}:{port}/v1/api/players, with basic authorisation "admin" and the password when one
// is given; 0 on any failure.
boost::asio::awaitable<std::uint32_t> fetch_palworld_players(const std::string& host, std::uint16_t port,
                                                      std::optional<std::string> password);

// ---- generic REST counts ----

// The first of "playerCount", "players", "online", "count", "player_count" holding a non-negative
// integer (its value) or an array (its length); else a top-level array's length; else 0.
std::uint32_t rest_player_count(const nlohmann::json& body);

// GET base + path (joined as they are). A transport failure or a body that is not JSON is the error.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> fetch_rest_player_count(std::string base,
                                                                                   std::string path);

}  // namespace quilm::monitor
