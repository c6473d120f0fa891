#pragma once
// Sessions: the signed-in user (`SessionUser`), writing the one current session, and reading it back.
//
// The current session is the `user_sessions` row with the greatest `created_at` among those whose
// `expires_at` is later than now; of two rows written within the same second, the later one. Each function takes the database lock itself, only around its
// statements (never across the credential store or the cipher): call them without holding it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"

namespace quilm::panel {

// The current session as SQL after "FROM user_sessions", with ?1 the current Unix time. `created_at` has
// whole seconds only; the row inserted last has the greatest rowid (each insert takes the greatest + 1).
inline constexpr std::string_view kCurrentSessionClause =
    " WHERE expires_at > ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1";

// A session lasts 24 hours from its sign-in; it is never extended.
inline constexpr std::int64_t kSessionLifetimeSeconds = 86400;

struct SessionUser {
  std::string id;
  std::string username;
  std::string role;
  std::optional<std::string> avatar_url;
  std::optional<std::uint32_t> rank;
  bool vip = false;
  std::optional<std::string> donator_tier;
  std::vector<std::string> permissions;
  std::map<std::string, std::string> server_roles;

  bool operator==(const SessionUser&) const = default;
};

// {"id","username","role","avatarUrl","rank","vip","donatorTier","permissions","serverRoles"} in that
// order, absent values as null.
void write_session_user(base::json::Writer& w, const SessionUser& user);
std::string session_user_json(const SessionUser& user);

// Writes `user` as the current session: a new row (fresh UUID, now, now + 86400) after deleting every
// row of the same user id, both under one hold of the lock. The token is sealed first; when the key
// or the sealing fails the row is written without a token. Error: the database's text of the insert.
std::expected<void, std::string> store_session(const SessionUser& user,
                                               const std::optional<std::string>& access_token);

// The plain access token of the current session; nothing for no session, no stored token, a database
// failure, no usable session key or a text that does not open. Never an error.
std::optional<std::string> session_access_token();

// The current session's user; nothing when there is none, the query fails or the row cannot be read
// (a NULL or non-text id, name or role, a non-text optional text column, a `rank` that is no unsigned
// 32-bit integer, a `vip` that is no signed 32-bit integer). Unparsable JSON columns read as empty.
std::optional<SessionUser> read_current_session();

// The role of an unexpired session of `user_id`; nothing when there is none or the read fails.
std::optional<std::string> unexpired_session_role(std::string_view user_id);

// Deletes every session row, expired or not, of every user. Error: the database's text.
std::expected<void, std::string> delete_all_sessions();

// Deletes the sign-in attempt rows of exactly `username`; failures are ignored.
void clear_auth_attempts(std::string_view username);

}  // namespace quilm::panel
