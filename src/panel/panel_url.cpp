/*
 * Settles the base URL that panel addresses start with. panel_base_url reads the environment and
 * hands the value to resolve_panel_base_url, which applies the rules without touching the
 * environment itself. The local-host test is shared with other code, so both keep to the same two
 * hosts.
 */
#include "panel/panel_url.h"

#include <cstdlib>

#include "base/url.h"
#include "base/utf8.h"

namespace quilm::panel {

std::string panel_short_base_url() {
  std::string url(kDefaultPanelBaseUrl);
  auto host_start = url.find("://");
  if (host_start == std::string::npos) return url;
  host_start += 3;
  if (url.compare(host_start, 4, "www.") == 0) url.erase(host_start, 4);
  return url;
}

bool is_local_http_host(const base::Url& url) {
  return url.hostname() == "localhost" || url.hostname() == "127.0.0.1";
}

// Text that does not parse gives false, so resolve_panel_base_url returns it unchanged instead of
// reporting an HTTPS error.
bool is_plain_http_to_remote_host(std::string_view text) {
  const auto url = base::Url::parse(text);
  return url && url->scheme() == "http" && !is_local_http_host(*url);
}

std::expected<std::string, std::string> resolve_panel_base_url(const std::optional<std::string>& value) {
  if (!value) return std::string(kDefaultPanelBaseUrl);
  const std::string& text = *value;
  const std::string short_form = panel_short_base_url();
  if (text == short_form || text == short_form + "/") return std::string(kDefaultPanelBaseUrl);

  // Plain http only for this machine, judged on the parsed host, never on a prefix of the text.
  if (is_plain_http_to_remote_host(text)) {
    return std::unexpected("VELMORACP_URL must use HTTPS for non-local hosts (got: " + text + ")");
  }
  return text;
}

std::expected<std::string, std::string> panel_base_url() {
  std::optional<std::string> value;
  if (const char* raw = std::getenv("VELMORACP_URL"); raw != nullptr && base::is_utf8(raw)) {
    value.emplace(raw);
  }
  return resolve_panel_base_url(value);
}

}  // namespace quilm::panel
