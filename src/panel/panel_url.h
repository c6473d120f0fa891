#pragma once
// The web panel's base URL: VELMORACP_URL, or the panel site built into the program.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::base {
class Url;
}

namespace quilm::panel {

#ifndef QUILM_PANEL_BASE_URL
#define QUILM_PANEL_BASE_URL "https://www.cindermoorex.com"
#endif

// The built-in panel site (https, host with a leading "www." label, no trailing "/").
inline constexpr std::string_view kDefaultPanelBaseUrl = QUILM_PANEL_BASE_URL;

// The default without the leading "www." label of its host.
std::string panel_short_base_url();

// The hosts that plain http may reach: exactly "localhost" or "127.0.0.1" (the parsed host).
bool is_local_http_host(const base::Url& url);

// True when `text` parses as a URL with the scheme http whose host is not local (is_local_http_host):
// an address that base URL settings refuse.
bool is_plain_http_to_remote_host(std::string_view text);

// The base URL for the value of VELMORACP_URL (none: not set, or not UTF-8):
//   - none: the default;
//   - the short form, or the short form and one "/": the default;
//   - a URL with the scheme http whose parsed host is neither "localhost" nor "127.0.0.1": the error
//     "VELMORACP_URL must use HTTPS for non-local hosts (got: {value})";
//   - anything else unchanged (nothing trimmed; unusable values fail later, in the HTTP client).
std::expected<std::string, std::string> resolve_panel_base_url(const std::optional<std::string>& value);

// resolve_panel_base_url of the process environment, read anew on every call.
std::expected<std::string, std::string> panel_base_url();

}  // namespace quilm::panel
