#pragma once
// The page's grant: the shell and plugin operations the window "main" may call, resolved at build time
// from the capability document. Everything else is refused (deny by default).

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quilm::shell {

struct Grant {
  std::string window;  // the window the capability applies to
  // Operation name ("window.minimize", "opener.open_url" …) → URL patterns of its scope (empty: no scope).
  std::map<std::string, std::vector<std::string>, std::less<>> operations;
};

// Parses the resolved grant (the generated JSON text); throws nlohmann::json::exception on bad input.
Grant parse_grant(std::string_view resolved_json);

// Whether `op` with `args` may be called by the page of `window`; the error is the shell's own text.
std::expected<void, std::string> authorize(const Grant& grant, std::string_view window, std::string_view op,
                                           const nlohmann::json& args);

// Glob match where "*" stands for any run of characters.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace quilm::shell
