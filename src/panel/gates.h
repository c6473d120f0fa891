#pragma once
// Sign-in and permission checks. Each reads the current session (the newest unexpired user_sessions
// row) under the database lock, which it takes and releases itself: never call these holding it.
// The error texts are passed to the page unchanged.

#include <expected>
#include <string>
#include <string_view>

namespace quilm::panel {

// The signed-in user's id, or the error text of the check.
using GateResult = std::expected<std::string, std::string>;

inline constexpr std::string_view kNotAuthenticated = "Not authenticated";

// The current session's user id, or "Not authenticated".
GateResult current_user_id();

// The user id when the role is "owner"/"admin" or the permission list holds `permission`;
// otherwise "Not authenticated" or "Permission denied: {permission}".
GateResult require_permission(std::string_view permission);

// As require_permission, also passing a server role of "owner"/"admin" for `server_id`;
// the denial reads "Permission denied: {permission} (server: {server_id})".
GateResult require_server_permission(std::string_view permission, std::string_view server_id);

}  // namespace quilm::panel
