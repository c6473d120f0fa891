/*
 * Holds the table of panel requests and makes addresses, clients and request builders from it.
 * Method, path, time limit and Accept are looked up through panel_request_spec, so a change to a
 * row reaches each function that uses it. The clients made here all go through build_panel_client
 * and share one redirect rule; they differ in whether the client itself carries a time limit.
 */
#include "panel/panel_client.h"

#include <utility>

#include "core/panic.h"
#include "panel/panel_url.h"

namespace quilm::panel {
namespace {

using std::chrono::seconds;
using Policy = base::http::RedirectPolicy;

constexpr int kMaxRedirectHops = 10;

bool passes_base_url_rule(const base::Url& url) {
  return url.scheme() == "https" || (url.scheme() == "http" && is_local_http_host(url));
}

}  // namespace

const PanelRequestSpec& panel_request_spec(PanelRequest request) {
  // The values follow the member order of PanelRequestSpec: the first boolean is shared_client,
  // the last is accept_json. The rows are static because callers receive references to them.
  static const PanelRequestSpec kSignIn{"POST", "/api/launcher/auth", false, seconds(5), true};
  static const PanelRequestSpec kSignOut{"POST", "/api/launcher/logout", false, seconds(5), true};
  static const PanelRequestSpec kServerList{"GET", "/api/launcher/servers", true, seconds(8), false};
  static const PanelRequestSpec kJoin{"POST", "/api/launcher/servers/{}/join", true, seconds(5), true};
  static const PanelRequestSpec kNews{"GET", "/api/launcher/news", true, seconds(4), false};
  static const PanelRequestSpec kChangelog{"GET", "/api/launcher/changelog", true, seconds(4), false};
  static const PanelRequestSpec kBugReport{"POST", "/api/launcher/bug-report", false, seconds(15), true};
  // Without a default label, a compiler can warn about an enumerator that has no case; a value
  // outside the enumeration reaches the panic below.
  switch (request) {
    case PanelRequest::sign_in: return kSignIn;
    case PanelRequest::sign_out: return kSignOut;
    case PanelRequest::server_list: return kServerList;
    case PanelRequest::join: return kJoin;
    case PanelRequest::news: return kNews;
    case PanelRequest::changelog: return kChangelog;
    case PanelRequest::bug_report: return kBugReport;
  }
  core::panic("unknown panel request");
}

std::string panel_request_url(std::string_view base_url, PanelRequest request, std::string_view server_id) {
  std::string url(base_url);
  const std::string_view path = panel_request_spec(request).path;
  // The join path has "{}" at index 22, so the text before it, the id "s1" and the text from index
  // 24 on give "/api/launcher/servers/s1/join". For a path without the slot, server_id is ignored.
  if (const auto slot = path.find("{}"); slot != std::string_view::npos) {
    url.append(path.substr(0, slot)).append(server_id).append(path.substr(slot + 2));
  } else {
    url.append(path);
  }
  return url;
}

Policy panel_redirect_policy() {
  // https to http is refused by the HTTP layer itself (allow_https_to_http stays false).
  return Policy{.max_hops = kMaxRedirectHops, .check = [](const base::Url&, const base::Url& to) {
                  return passes_base_url_rule(to) ? Policy::Action::follow : Policy::Action::refuse;
                }};
}

base::http::Result<base::http::Client> build_panel_client(std::optional<std::chrono::milliseconds> time_limit) {
  base::http::ClientOptions options;
  options.timeout = time_limit;
  options.redirects = panel_redirect_policy();
  return base::http::Client::build(std::move(options));
}

const base::http::Client& panel_http_client() {
  // A function-local static: built once, later callers wait for the first build.
  static const base::http::Client client = [] {
    // Built without a limit of its own, because the requests it carries differ: 4 seconds for
    // news, 8 for the server list.
    auto built = build_panel_client();
    if (!built) core::panic("failed to build shared VelmoraCP HTTP client");
    return std::move(*built);
  }();
  return client;
}

base::http::Result<base::http::Client> build_command_client(PanelRequest request) {
  return build_panel_client(panel_request_spec(request).time_limit);
}

base::http::RequestBuilder panel_request(const base::http::Client& client, PanelRequest request, std::string url,
                                         std::optional<std::string_view> bearer_token) {
  const PanelRequestSpec& spec = panel_request_spec(request);
  auto builder = client.request(std::string(spec.method), std::move(url));
  // The shared client depends on this line for its limits; a client from build_command_client
  // already has the same value for its request.
  builder.timeout(spec.time_limit);
  if (spec.accept_json) builder.header("Accept", "application/json");
  // Tests whether a token was given, not whether it has text: an empty one still goes to
  // bearer_auth.
  if (bearer_token) builder.bearer_auth(*bearer_token);
  return builder;
}

}  // namespace quilm::panel
