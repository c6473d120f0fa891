/*
 * Builds the link that starts a game client and joins a server, or returns the text of the first
 * check that fails. The host and port are checked before the engine is looked up, so a bad host is
 * reported even for an unknown engine. The table row found then picks the link's form, and the
 * steam_run form alone goes on to need an application id.
 */
#include "client/deep_link.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/lower_case.h"
#include "base/quoted_form.h"
#include "base/utf8.h"

namespace quilm::client {
namespace {

enum class LinkKind { fivem, minecraft, steam_connect, steam_run };

struct LinkRow {
  std::string_view engine;
  LinkKind kind;
};

// Matched whole, not by prefix as in canonical_engine, so every accepted spelling needs its own
// row: "v-rising" is found, "v-rising-2" is not.
constexpr std::array<LinkRow, 15> kLinkTable = {{
    {"fivem", LinkKind::fivem},
    {"minecraft", LinkKind::minecraft},
    {"gmod", LinkKind::steam_connect},
    {"garrysmod", LinkKind::steam_connect},
    {"rust", LinkKind::steam_connect},
    {"forest", LinkKind::steam_connect},
    {"sonsoftheforest", LinkKind::steam_connect},
    {"sons-of-the-forest", LinkKind::steam_connect},
    {"ark", LinkKind::steam_run},
    {"vrising", LinkKind::steam_run},
    {"v-rising", LinkKind::steam_run},
    {"palworld", LinkKind::steam_run},
    {"valheim", LinkKind::steam_run},
    {"7dtd", LinkKind::steam_run},
    {"sevendaystodie", LinkKind::steam_run},
}};

constexpr std::size_t kMaxHostBytes = 253;

// Leaves out "/", "+", "?" and white space, so a host that passes cannot add parts to the link it
// is put in.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool host_chars_pass(std::string_view host) {
  // An IPv6 literal is tested without its brackets; they are removed only as a pair, so a lone one
  // stays and fails the test.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::ranges::all_of(host, is_host_char);
}

}  // namespace

std::expected<std::string, std::string> build_connect_link(const DeepLinkTarget& target) {
  const std::string_view host = base::trim_white_space(target.host);
  if (host.empty()) return std::unexpected("Server manifest host is empty");
  if (target.port == 0) return std::unexpected("Server manifest port is 0");
  if (host.size() > kMaxHostBytes || !host_chars_pass(host))
    return std::unexpected("Server manifest host contains invalid characters: " + base::quoted_form(host));

  const std::string engine = base::unicode_lower(target.engine);
  const auto row = std::ranges::find(kLinkTable, std::string_view(engine), &LinkRow::engine);
  if (row == kLinkTable.end()) return std::unexpected("Unsupported engine for connect deep-link: " + engine);

  switch (row->kind) {
    case LinkKind::fivem:
      return fmt::format("fivem://connect/{}:{}", host, target.port);
    case LinkKind::minecraft:
      return fmt::format("minecraft://{}:{}", host, target.port);
    case LinkKind::steam_connect:
      return fmt::format("steam://connect/{}:{}", host, target.port);
    // Leaves the switch, since this form has two more checks to pass.
    case LinkKind::steam_run:
      break;
  }
  if (!target.client_app_id) return std::unexpected(fmt::format("Engine '{}' requires steamAppId in manifest", engine));
  if (!base::is_ascii_digits(*target.client_app_id))
    return std::unexpected(fmt::format("Invalid steamAppId for engine '{}': {}", engine, *target.client_app_id));
  // With host "play" and port 2456 the link ends in "//+connect+play+2456".
  return fmt::format("steam://run/{}//+connect+{}+{}", *target.client_app_id, host, target.port);
}

}  // namespace quilm::client
