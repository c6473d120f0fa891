#pragma once
// HTTP clients for the web panel and the table of its requests.
//
// Every panel client comes from `build_panel_client`: the HTTP layer's defaults (no User-Agent, no
// default headers, its own connection pool) with `panel_redirect_policy`. The server-list sync, join,
// news and changelog share `panel_http_client`; sign-in, sign-out and problem reports build a client of
// their own per call with `build_command_client`, and the monitor's status poll keeps one of its own.
//
//   auto base = panel_base_url();
//   if (!base) co_return std::unexpected(base.error());
//   const auto request = panel_request(panel_http_client(), PanelRequest::join,
//                                      panel_request_url(*base, PanelRequest::join, server_id), token);
//   auto response = co_await request.send();   // name the builder before awaiting

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace quilm::panel {

enum class PanelRequest { sign_in, sign_out, server_list, join, news, changelog, bug_report };

struct PanelRequestSpec {
  std::string_view method;
  // What follows the base URL; the join path takes the server id in place of "{}".
  std::string_view path;
  bool shared_client;  // sent through panel_http_client; else through a client of the command's own
  // The whole exchange: per request on the shared client, the client's own limit otherwise.
  std::chrono::milliseconds time_limit;
  bool accept_json;  // `Accept: application/json`
};

const PanelRequestSpec& panel_request_spec(PanelRequest request);

// The base URL followed directly by the request's path (nothing trimmed: a base ending in "/" gives
// "//api"); for `join`, `server_id` is one path segment already encoded (base::url_path_segment).
// Queries are the caller's.
std::string panel_request_url(std::string_view base_url, PanelRequest request, std::string_view server_id = {});

// Follows at most 10 hops, each only to a target the base-URL rule accepts (https, or http to the host
// exactly "localhost" or "127.0.0.1") and never from https down to http. Any other hop fails the
// exchange with "error following redirect for url (…)" before the target is contacted.
base::http::RedirectPolicy panel_redirect_policy();

// A panel client; with `time_limit`, each whole request through it is limited to that.
base::http::Result<base::http::Client> build_panel_client(
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The one shared client, built on the first call (one build also when several threads ask at once)
// and kept to the end of the process. A failure to build it panics.
const base::http::Client& panel_http_client();

// A client of the command's own for sign-in, sign-out or a problem report, with the request's limit.
base::http::Result<base::http::Client> build_command_client(PanelRequest request);

// `request` to `url` on `client`: its method, its time limit, `Accept` as the table says, and
// `Authorization: Bearer {token}` when a token is given. The body is the caller's.
base::http::RequestBuilder panel_request(const base::http::Client& client, PanelRequest request, std::string url,
                                         std::optional<std::string_view> bearer_token = std::nullopt);

}  // namespace quilm::panel
