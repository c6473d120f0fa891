/*
 * Turns a server id into a panel request, and the reply into a value or an error text. The server,
 * the base URL and, for a join, the token are checked before the send, so a failure there causes
 * no traffic. News and changelog share fetch_for_server, which passes the reply's JSON on, while
 * join_server looks only at the status.
 */
#include "panel/panel_calls.h"

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/reply_caps.h"
#include "base/url.h"
#include "panel/gates.h"
#include "panel/panel_client.h"
#include "panel/panel_url.h"
#include "panel/session_store.h"
#include "server/registry.h"

namespace quilm::panel {
namespace {

using JsonText = std::expected<std::string, std::string>;

std::unexpected<std::string> unknown_server(std::string_view id) {
  return std::unexpected(fmt::format("Unknown server: {}", id));
}

// The id is taken by value so that the coroutine frame owns it; a reference could dangle once the
// caller's argument is gone.
boost::asio::awaitable<JsonText> fetch_for_server(PanelRequest request, std::string server_id) {
  if (!server_id.empty() && !server::registry_get(server_id)) co_return unknown_server(server_id);
  const auto base = panel_base_url();
  if (!base) co_return std::unexpected(base.error());
  // Form encoding keeps the id a single value: the "&" in "a&b" is sent as "%26" and cannot start
  // a second parameter.
  const std::string url =
      panel_request_url(*base, request) + "?" + base::form_urlencoded({{"server", std::move(server_id)}});
  // Kept as a named local, so the builder lives in the coroutine frame until the send has
  // finished.
  const auto builder = panel_request(panel_http_client(), request, url);
  auto response = co_await builder.send();
  if (!response) co_return std::unexpected(response.error().text());
  const auto body = co_await response->bytes(base::http::kPanelListCap);
  if (!body) co_return std::unexpected(body.error().text());
  auto value = base::json::compact_json(*body);
  if (!value) co_return std::unexpected(base::http::Error(base::http::ErrorKind::decode).text());
  co_return std::move(*value);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> join_server(std::string server_id) {
  if (!server::registry_get(server_id)) co_return unknown_server(server_id);
  const auto base = panel_base_url();
  if (!base) co_return std::unexpected(base.error());
  const auto segment = base::url_path_segment(server_id);
  if (!segment) co_return std::unexpected(base::http::Error(base::http::ErrorKind::builder).text());
  const std::string url = panel_request_url(*base, PanelRequest::join, *segment);
  // Looked up last, so an unknown server or an unusable base URL is reported even when nobody is
  // signed in.
  const auto token = session_access_token();
  if (!token) co_return std::unexpected(std::string(kNotAuthenticated));
  const auto builder = panel_request(panel_http_client(), PanelRequest::join, url, *token);
  const auto response = co_await builder.send();
  if (!response) co_return std::unexpected(response.error().text());
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(fmt::format("VelmoraCP returned HTTP {}", response->status()));
  }
  co_return std::expected<void, std::string>{};
}

// Not a coroutine itself: it hands on the awaitable of fetch_for_server, whose frame takes over
// the moved id.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_launcher_news(std::string server_id) {
  return fetch_for_server(PanelRequest::news, std::move(server_id));
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_launcher_changelog(std::string server_id) {
  return fetch_for_server(PanelRequest::changelog, std::move(server_id));
}

}  // namespace quilm::panel
