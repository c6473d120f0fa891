/*
 * Reads player counts, slot limits and a version from JSON that game servers serve over HTTP. Each
 * fetch function builds a GET on the shared client, passes it to get_json and gives the parsed
 * body to a plain function that picks out the numbers. Those functions accept any JSON shape and
 * fall back to 0, so an unexpected document is not an error. Only fetch_rest_player_count passes a
 * transport or parse error on; the other fetches turn it into zero values.
 */
#include "monitor/probe_http.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/panic.h"
#include "base/reply_caps.h"

namespace quilm::monitor {

namespace {

using nlohmann::json;

// A JSON integer that is not negative, as a 32-bit count (larger values saturate).
std::optional<std::uint32_t> non_negative_integer(const json& value) {
  // Tested first because is_number_integer is also true for unsigned values, and those above the
  // int64 range would not survive the signed read below.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // None rather than 0, so that rest_player_count can go on to its next key.
    if (n < 0) return std::nullopt;
    return n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(n);
  }
  // Fractional numbers end here too: 5.0 is not taken as 5.
  return std::nullopt;
}

std::uint32_t length_of(const json& array) {
  return array.size() > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                  : static_cast<std::uint32_t>(array.size());
}

// GET `url` with the shared client and the body as JSON; the status code is not looked at.
boost::asio::awaitable<std::expected<json, std::string>> get_json(const base::http::RequestBuilder& request) {
  // `request` is a reference used after the coroutine has started, so each caller keeps it in a
  // named local until the await ends.
  auto response = co_await request.send();
  if (!response) co_return std::unexpected(response.error().text());
  auto body = co_await response->json(base::http::kGameServerReplyCap);
  if (!body) co_return std::unexpected(body.error().text());
  co_return std::move(*body);
}

}  // namespace

const base::http::Client& metrics_http_client() {
  // A function-local static: the first call builds it, concurrent first calls wait for that one,
  // and later calls share the same client and time-out.
  static const base::http::Client client = [] {
    base::http::ClientOptions options;
    options.timeout = kProbeHttpTimeout;
    auto built = base::http::Client::build(std::move(options));
    if (!built) core::panic("failed to build shared HTTP client");
    return std::move(*built);
  }();
  return client;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  // Only one sign is dropped: "+" alone and "++5" both give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most 4294967295 before the next step and ten
    // times that plus 9 fits in 64 bits. However long the text, it cannot wrap; 4294967296 gives
    // none.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t txadmin_player_count(const json& players) {
  return players.is_array() ? length_of(players) : 0;
}

TxAdminInfo txadmin_info(const json& info) {
  TxAdminInfo result;
  if (info.is_object()) {
    auto vars = info.find("vars");
    if (vars != info.end() && vars->is_object()) {
      auto max = vars->find("sv_maxClients");
      if (max != vars->end()) {
        std::optional<std::uint32_t> read;
        // "48" and 48 both give 48. A text that is not decimal falls through to the integer read,
        // which refuses strings, and ends as 0.
        if (max->is_string()) read = parse_u32_decimal(max->get_ref<const std::string&>());
        if (!read) read = non_negative_integer(*max);
        result.max_players = read.value_or(0);
      }
    }
    auto server = info.find("server");
    // Read independently of "vars", so the version is kept even when no maximum was found.
    if (server != info.end() && server->is_string()) result.version = server->get<std::string>();
  }
  return result;
}

// The body runs only once awaited, and `host` is a reference: the caller's string must live until
// the await is done.
boost::asio::awaitable<std::uint32_t> fetch_txadmin_players(const std::string& host, std::uint16_t port) {
  const auto request = metrics_http_client().get(fmt::format("http://{}:{}/players.json", host, port));
  auto body = co_await get_json(request);
  // A failed request and an empty server both give 0; the caller cannot tell them apart.
  co_return body ? txadmin_player_count(*body) : 0;
}

boost::asio::awaitable<TxAdminInfo> fetch_txadmin_info(const std::string& host, std::uint16_t port) {
  const auto request = metrics_http_client().get(fmt::format("http://{}:{}/info.json", host, port));
  auto body = co_await get_json(request);
  co_return body ? txadmin_info(*body) : TxAdminInfo{};
}

std::uint32_t palworld_player_count(const json& body) {
  if (!body.is_object()) return 0;
  auto players = body.find("players");
  return players != body.end() && players->is_array() ? length_of(*players) : 0;
}

boost::asio::awaitable<std::uint32_t> fetch_palworld_players(const std::string& host, std::uint16_t port,
                                                      std::optional<std::string> password) {
  auto request = metrics_http_client().get(fmt::format("http://{}:{}/v1/api/players", host, port));
  // The user name is fixed. Without a password no credentials are set, while an empty password is
  // still sent.
  if (password) request.basic_auth("admin", std::string_view(*password));
  auto body = co_await get_json(request);
  co_return body ? palworld_player_count(*body) : 0;
}

std::uint32_t rest_player_count(const json& body) {
  static constexpr std::array<std::string_view, 5> kKeys = {"playerCount", "players", "online", "count",
                                                            "player_count"};
  if (body.is_object()) {
    for (auto key : kKeys) {
      auto it = body.find(key);
      if (it == body.end()) continue;
      // The first usable key wins, even with a zero: {"players": [], "online": 7} gives 0. An
      // unusable value is passed over: {"playerCount": "12", "players": ["a", "b"]} gives 2.
      if (auto n = non_negative_integer(*it)) return *n;
      if (it->is_array()) return length_of(*it);
    }
  }
  return body.is_array() ? length_of(body) : 0;
}

boost::asio::awaitable<std::expected<std::uint32_t, std::string>> fetch_rest_player_count(std::string base,
                                                                                   std::string path) {
  const auto request = metrics_http_client().get(base + path);
  auto body = co_await get_json(request);
  // The error text is kept here, so this caller can tell a failed request from a count of 0.
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return rest_player_count(*body);
}

}  // namespace quilm::monitor
