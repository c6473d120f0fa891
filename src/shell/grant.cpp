/*
 * Decides whether a page call is permitted: parse_grant builds the table of operations, and
 * authorize checks window, operation and, for scoped operations, the URL through
 * url_pattern_matches.
 */
#include "shell/grant.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quilm::shell {

Grant parse_grant(std::string_view resolved_json) {
  const auto doc = nlohmann::json::parse(resolved_json);
  Grant grant;
  grant.window = doc.at("window").get<std::string>();
  for (const auto& [op, patterns] : doc.at("operations").items())
    grant.operations.emplace(op, patterns.get<std::vector<std::string>>());
  return grant;
}

// Only "*" is special, and its run may cross "/" or be empty. The whole URL must match, not a part
// of it.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" takes one character more and matching resumes behind it: "a*bc"
      // on "abbc" fails at the second "b", then fits with "*" covering the first.
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> authorize(const Grant& grant, std::string_view window, std::string_view op,
                                           const nlohmann::json& args) {
  if (window != grant.window) return std::unexpected(fmt::format("{} not allowed on window {}", op, window));
  const auto it = grant.operations.find(op);
  if (it == grant.operations.end()) return std::unexpected(fmt::format("{} not allowed", op));
  // An empty pattern list means no scope, so the arguments are not examined.
  if (it->second.empty()) return {};
  // A scoped operation: its "url" argument must match one of the patterns.
  const auto url = args.is_object() ? args.find("url") : args.end();
  if (!args.is_object() || url == args.end() || !url->is_string())
    return std::unexpected(fmt::format("{}: missing url", op));
  const auto& text = url->get_ref<const std::string&>();
  for (const auto& pattern : it->second)
    if (url_pattern_matches(pattern, text)) return {};
  return std::unexpected(fmt::format("Not allowed to open url {}", text));
}

}  // namespace quilm::shell
