#pragma once
// Per-server panel requests on the shared client: join, news and changelog. They write nothing; no
// lock is held while the panel is asked.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quilm::panel {

// Tells the panel that the signed-in player joined `server_id` (a registry key, sent unencoded in the
// path) with the session's bearer token. Errors: "Unknown server: {}", the base-URL error, "Not
// authenticated" (no token; nothing sent), the HTTP client's text, "VelmoraCP returned HTTP {}" for a
// status outside 200-299 (no retry, the body not read).
boost::asio::awaitable<std::expected<void, std::string>> join_server(std::string server_id);

// The panel's news or changelog for `server_id` ("?server=" form-encoded; the empty id skips the
// registry check), without credentials: the reply's JSON value, whatever the status, written
// compactly in its own member order. Errors: "Unknown server: {}", the base-URL error, the HTTP
// client's text ("error decoding response body" for a body that is not JSON).
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_launcher_news(std::string server_id);
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_launcher_changelog(std::string server_id);

}  // namespace quilm::panel
