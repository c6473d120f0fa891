#pragma once
// The panel's sign-in reply (`VelmoraAuthResponse`) and the session user it becomes: the rank gives the
// global role, and only the known permissions and per-server roles pass.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/session_store.h"

namespace quilm::panel {

inline constexpr std::array<std::string_view, 9> kKnownPermissions = {
    "server.launch", "server.stop", "server.restart", "server.install", "rcon.access",
    "mods.manage",   "mods.download", "dashboard.view", "settings.manage",
};
inline constexpr std::array<std::string_view, 4> kKnownRoles = {"owner", "admin", "moderator", "member"};

// The panel account's id: a JSON integer of 0 or more, or a text of an optional "+" and decimal digits;
// either within u64. A negative integer reads "negative id", a bad text "invalid id string: {text}".
struct PanelAccountId {
  std::uint64_t value = 0;
};

struct VelmoraAuthResponse {
  PanelAccountId id;
  std::string username;
  std::optional<std::uint32_t> rank;
  std::optional<bool> vip;
  std::optional<std::string> donator_tier;
  std::optional<std::string> avatar_url;
  std::vector<std::string> permissions;               // missing: empty; null: unreadable
  std::map<std::string, std::string> server_roles;    // missing: empty; null: unreadable
  std::optional<std::string> access_token;
};

// The reply read strictly from the body text: one JSON object (unknown members skipped, a member given
// twice refused) with nothing but white space after it. The error is the reader's text.
std::expected<VelmoraAuthResponse, std::string> read_auth_response(std::string_view body);

// "owner" from rank 7, "admin" for 5 and 6, "member" below (a missing rank counts as 0).
std::string_view role_for_rank(std::optional<std::uint32_t> rank);

// Whether a picture address is kept: it begins with "https://", "http://localhost" or
// "http://127.0.0.1" (letter case counting) and parses as https, or as http with the host exactly
// "localhost" or "127.0.0.1".
bool avatar_url_allowed(std::string_view url);

// The session user of a reply: id in decimal, the reply's user name, role by the uncapped rank, rank
// capped at 10, vip false when missing, the avatar when allowed, unknown permissions and roles dropped.
SessionUser panel_session_user(const VelmoraAuthResponse& reply);

}  // namespace quilm::panel
