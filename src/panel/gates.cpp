/*
 * Answers who is signed in, and what they may do, from one row of user_sessions. The permission
 * gates copy that row through current_session, which gives the database guard back on return, and
 * then decide on the copy. They try the global role, then the server role where a server is named,
 * then the permission list, and the first that passes yields the user id. A row that cannot be
 * read counts as no session and unreadable JSON grants nothing, so such failures end in a refusal.
 */
#include "panel/gates.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_decode.h"
#include "db/database.h"
#include "panel/session_store.h"

namespace quilm::panel {
namespace {

struct Session {
  std::string user_id;
  std::string role;
  std::optional<std::string> permissions_json;
  std::optional<std::string> server_roles_json;
};

std::unexpected<std::string> not_authenticated() { return std::unexpected(std::string(kNotAuthenticated)); }

// The newest unexpired session; nullopt when there is none or it cannot be read.
std::optional<Session> current_session(bool with_server_roles) {
  auto guard = db::db_conn();
  // Both column lists keep the same order, so indexes 0 to 2 mean the same in either query; index
  // 3 exists only in the longer one.
  auto statement = guard->prepare(
      (with_server_roles ? "SELECT user_id, role, permissions_json, server_roles_json FROM user_sessions"
                         : "SELECT user_id, role, permissions_json FROM user_sessions") +
      std::string(kCurrentSessionClause));
  if (!statement) return std::nullopt;
  auto row = statement->query_row(
      [with_server_roles](const db::Statement& s) -> db::Result<Session> {
        Session session;
        auto user_id = s.get<std::string>(0);
        auto role = s.get<std::string>(1);
        auto permissions = s.get<std::optional<std::string>>(2);
        // For the permissions, a NULL column is an empty inner optional and is accepted, while a
        // failed read empties the outer result and drops the whole row.
        if (!user_id || !role || !permissions) return std::unexpected(db::Error{});
        session.user_id = std::move(*user_id);
        session.role = std::move(*role);
        session.permissions_json = std::move(*permissions);
        if (with_server_roles) {
          auto roles = s.get<std::optional<std::string>>(3);
          if (!roles) return std::unexpected(db::Error{});
          session.server_roles_json = std::move(*roles);
        }
        return session;
      },
      db::unix_now());
  if (!row) return std::nullopt;
  return std::move(*row);
}

bool is_global_admin(std::string_view role) { return role == "owner" || role == "admin"; }

// The permission list; anything but a JSON array of texts reads as empty.
std::vector<std::string> permission_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = base::json::decode<std::vector<std::string>>(std::string_view(*text));
  if (!list) return {};
  return std::move(*list);
}

// The server roles; anything but a JSON object of texts reads as none.
std::map<std::string, std::string> server_roles(const std::optional<std::string>& text) {
  if (!text) return {};
  auto roles = base::json::decode<std::map<std::string, std::string>>(std::string_view(*text));
  if (!roles) return {};
  return std::move(*roles);
}

// Compares whole texts, without wildcards or prefixes: a list holding "a.b" does not grant "a".
bool holds(const std::vector<std::string>& permissions, std::string_view permission) {
  for (const auto& p : permissions) {
    if (p == permission) return true;
  }
  return false;
}

}  // namespace

// Reads the id column alone, so unlike the permission gates it does not depend on the role or
// permission columns being readable.
GateResult current_user_id() {
  auto guard = db::db_conn();
  auto id = guard->query_value<std::string>(
      "SELECT user_id FROM user_sessions" + std::string(kCurrentSessionClause), db::unix_now());
  if (!id) return not_authenticated();
  return std::move(*id);
}

GateResult require_permission(std::string_view permission) {
  auto session = current_session(false);
  if (!session) return not_authenticated();
  // The session is a local copy that is not read after this return, so its id can be moved out.
  if (is_global_admin(session->role)) return std::move(session->user_id);
  if (holds(permission_list(session->permissions_json), permission)) return std::move(session->user_id);
  return std::unexpected(fmt::format("Permission denied: {}", permission));
}

GateResult require_server_permission(std::string_view permission, std::string_view server_id) {
  auto session = current_session(true);
  if (!session) return not_authenticated();
  if (is_global_admin(session->role)) return std::move(session->user_id);
  const auto roles = server_roles(session->server_roles_json);
  // The role has to belong to this very server: with {"s1":"admin"} a call for "s1" passes, while
  // one for "s2" goes on to the permission list.
  if (auto it = roles.find(std::string(server_id)); it != roles.end() && is_global_admin(it->second)) {
    return std::move(session->user_id);
  }
  if (holds(permission_list(session->permissions_json), permission)) return std::move(session->user_id);
  return std::unexpected(fmt::format("Permission denied: {} (server: {})", permission, server_id));
}

}  // namespace quilm::panel
