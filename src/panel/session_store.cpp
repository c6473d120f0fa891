/*
 * Stores sign-in sessions in user_sessions and reads them back, with the access token kept in
 * sealed form. store_session prepares the sealed token and the JSON texts first, then swaps the
 * rows. The token reader and the user reader pick their row with the same shared clause, so both
 * speak of the same session unless a write falls between the two calls. Permissions and server
 * roles travel as JSON text and are parsed again on reading.
 */
#include "panel/session_store.h"

#include "base/json_decode.h"
#include "base/uuid.h"
#include "db/database.h"
#include "panel/token_vault.h"

namespace quilm::panel {
namespace {

// The sealed token, or nothing when there is none or it cannot be sealed.
std::optional<std::string> seal(const std::optional<std::string>& access_token) {
  if (!access_token) return std::nullopt;
  auto key = session_key();
  // A missing key or a failed sealing gives nothing rather than the plain token, which must not
  // reach the column.
  if (!key) return std::nullopt;
  auto sealed = encrypt_token(*access_token, key->bytes());
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

// The text has to stay readable for parsed_or_empty with the same type, or the permissions come
// back empty.
std::string permissions_text(const std::vector<std::string>& permissions) {
  base::json::Writer w;
  w.value(permissions);
  return w.take();
}

// Used for the stored column and for the user JSON alike, so both have one form. The map iterates
// in key order, so equal maps give equal text.
void write_server_roles(base::json::Writer& w, const std::map<std::string, std::string>& roles) {
  w.object([&] {
    for (const auto& [server_id, role] : roles) w.field(server_id, role);
  });
}

std::string server_roles_text(const std::map<std::string, std::string>& roles) {
  base::json::Writer w;
  write_server_roles(w, roles);
  return w.take();
}

template <typename T>
T parsed_or_empty(const std::optional<std::string>& text) {
  // A NULL column gives the same empty value as broken text. Damaged JSON thus costs the user
  // these permissions or roles, but not the session.
  if (!text) return {};
  auto value = base::json::decode<T>(std::string_view(*text));
  if (!value) return {};
  return std::move(*value);
}

db::Result<SessionUser> read_user(const db::Statement& s) {
  // The column numbers follow the SELECT list in read_current_session.
  auto id = s.get<std::string>(0);
  auto username = s.get<std::string>(1);
  auto role = s.get<std::string>(2);
  auto rank = s.get<std::optional<std::uint32_t>>(3);
  auto vip = s.get<std::optional<std::int32_t>>(4);
  auto donator_tier = s.get<std::optional<std::string>>(5);
  auto permissions = s.get<std::optional<std::string>>(6);
  auto server_roles = s.get<std::optional<std::string>>(7);
  auto avatar_url = s.get<std::optional<std::string>>(8);
  // The first three are read as plain strings, so NULL fails there; in the other six NULL passes
  // as an empty optional.
  if (!id || !username || !role || !rank || !vip || !donator_tier || !permissions || !server_roles || !avatar_url) {
    return std::unexpected(db::Error{});  // the row cannot be read as a whole
  }
  SessionUser user;
  user.id = std::move(*id);
  user.username = std::move(*username);
  user.role = std::move(*role);
  user.rank = *rank;
  // NULL and 0 read as false, any other integer as true, so 1 and -1 mean the same.
  user.vip = vip->value_or(0) != 0;
  user.donator_tier = std::move(*donator_tier);
  user.permissions = parsed_or_empty<std::vector<std::string>>(*permissions);
  user.server_roles = parsed_or_empty<std::map<std::string, std::string>>(*server_roles);
  user.avatar_url = std::move(*avatar_url);
  return user;
}

}  // namespace

void write_session_user(base::json::Writer& w, const SessionUser& user) {
  w.object([&] {
    w.field("id", user.id)
        .field("username", user.username)
        .field("role", user.role)
        .field("avatarUrl", user.avatar_url)
        .field("rank", user.rank)
        .field("vip", user.vip)
        .field("donatorTier", user.donator_tier)
        .field("permissions", user.permissions);
    write_server_roles(w.key("serverRoles"), user.server_roles);
  });
}

std::string session_user_json(const SessionUser& user) {
  base::json::Writer w;
  write_session_user(w, user);
  return w.take();
}

std::expected<void, std::string> store_session(const SessionUser& user,
                                               const std::optional<std::string>& access_token) {
  // One clock reading serves both times, so the span is exact: created at 1000, the session
  // expires at 87400.
  const std::int64_t created_at = db::unix_now();
  const std::string id = base::new_uuid_v4();
  // The credential store and the cipher run before the lock is taken.
  const std::optional<std::string> token_text = seal(access_token);
  const std::string permissions = permissions_text(user.permissions);
  const std::string server_roles = server_roles_text(user.server_roles);

  // Only rows of this user id are deleted. Rows of other users stay, and the new row becomes the
  // current one by sorting first in kCurrentSessionClause, provided the clock has not gone back.
  auto guard = db::db_conn();
  (void)guard->execute("DELETE FROM user_sessions WHERE user_id = ?1", user.id);  // best effort
  auto inserted = guard->execute(
      "INSERT INTO user_sessions (id, user_id, username, role, access_token_enc, expires_at, created_at, rank, "
      "vip, donator_tier, permissions_json, server_roles_json, avatar_url) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      id, user.id, user.username, user.role, token_text, created_at + kSessionLifetimeSeconds, created_at,
      user.rank, user.vip, user.donator_tier, permissions, server_roles, user.avatar_url);
  if (!inserted) return std::unexpected(std::move(inserted.error().message));
  return {};
}

std::optional<std::string> session_access_token() {
  // Declared outside the block to carry the sealed text out of it; the block's end releases the
  // database before the key is fetched.
  std::optional<std::string> text;
  {
    auto guard = db::db_conn();
    auto stored = guard->query_value<std::optional<std::string>>(
        "SELECT access_token_enc FROM user_sessions" + std::string(kCurrentSessionClause), db::unix_now());
    // The outer test covers a failed query or no session, the inner one a NULL token. An older
    // session that does have a token is not tried instead.
    if (!stored || !*stored) return std::nullopt;
    text = std::move(*stored);
  }
  auto key = session_key();
  if (!key) return std::nullopt;
  auto token = decrypt_token(*text, key->bytes());
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::optional<SessionUser> read_current_session() {
  auto guard = db::db_conn();
  auto statement = guard->prepare(
      "SELECT user_id, username, role, rank, vip, donator_tier, permissions_json, server_roles_json, avatar_url "
      "FROM user_sessions" +
      std::string(kCurrentSessionClause));
  if (!statement) return std::nullopt;
  // The time binds to ?1 of kCurrentSessionClause. A parameter added to the SELECT part must leave
  // that number to the clause.
  auto user = statement->query_row(read_user, db::unix_now());
  if (!user) return std::nullopt;
  return std::move(*user);
}

std::optional<std::string> unexpired_session_role(std::string_view user_id) {
  auto guard = db::db_conn();
  // store_session deletes the earlier rows of an id before it inserts, so LIMIT 1 normally finds a
  // single candidate. A row whose expires_at equals the present second no longer counts.
  auto role = guard->query_value<std::string>(
      "SELECT role FROM user_sessions WHERE user_id = ?1 AND expires_at > ?2 LIMIT 1", user_id, db::unix_now());
  if (!role) return std::nullopt;
  return std::move(*role);
}

std::expected<void, std::string> delete_all_sessions() {
  auto guard = db::db_conn();
  // Deleting from an empty table succeeds, so a second sign-out is no error.
  if (auto deleted = guard->execute("DELETE FROM user_sessions"); !deleted) {
    return std::unexpected(std::move(deleted.error().message));
  }
  return {};
}

// After a completed sign-in this also removes the row of the attempt that just succeeded, so
// admit_sign_in_attempt counts from zero again for that name.
void clear_auth_attempts(std::string_view username) {
  auto guard = db::db_conn();
  (void)guard->execute("DELETE FROM auth_attempts WHERE username = ?1", username);
}

}  // namespace quilm::panel
