/*
 * Stores configuration profiles per server in the config_profiles table and answers with them as
 * JSON. Listing needs a current user, while creating and activating need the settings.manage
 * permission. Rows read from the table and a newly created profile go through the same
 * ConfigProfile and writer, so both have the same JSON shape. Each command takes the database
 * guard only after its permission check has passed.
 */
#include "commands/profiles.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_write.h"
#include "base/uuid.h"
#include "core/panic.h"
#include "db/database.h"
#include "panel/gates.h"

namespace quilm::commands {
namespace {

// Inclusive limit in bytes: a text of 65536 bytes is accepted, one of 65537 is refused.
constexpr std::size_t kMaxConfigJsonBytes = 65536;

struct ConfigProfile {
  std::string id;
  std::string server_id;
  std::string name;
  std::string config_json;
  bool is_active = false;
  std::int64_t created_at = 0;
};

// The keys keep the snake_case of the table columns. config_json is handed over as a string field,
// so a reader has to parse its content separately.
void write_profile(base::json::Writer& w, const ConfigProfile& p) {
  w.object([&] {
    w.field("id", p.id)
        .field("server_id", p.server_id)
        .field("name", p.name)
        .field("config_json", p.config_json)
        .field("is_active", p.is_active)
        .field("created_at", p.created_at);
  });
}

// Reads the statement's current row, so step() must have returned a row before. The numbers are
// column positions and must follow the order of the SELECT in list_profiles.
db::Result<ConfigProfile> read_profile(const db::Statement& s) {
  ConfigProfile p;
  auto id = s.get<std::string>(0);
  auto server_id = s.get<std::string>(1);
  auto name = s.get<std::string>(2);
  auto config_json = s.get<std::string>(3);
  auto is_active = s.get<std::int64_t>(4);
  auto created_at = s.get<std::int64_t>(5);
  // Collects a pointer to the error of each failed column and null for the others, then returns
  // the first error in column order. This has to come before the moves below, since dereferencing
  // a failed result is undefined.
  for (const db::Error* e : {id ? nullptr : &id.error(), server_id ? nullptr : &server_id.error(),
                             name ? nullptr : &name.error(), config_json ? nullptr : &config_json.error(),
                             is_active ? nullptr : &is_active.error(), created_at ? nullptr : &created_at.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  p.id = std::move(*id);
  p.server_id = std::move(*server_id);
  p.name = std::move(*name);
  p.config_json = std::move(*config_json);
  // The flag is stored as an integer: 0 is inactive, any other value is active.
  p.is_active = *is_active != 0;
  p.created_at = *created_at;
  return p;
}

}  // namespace

core::CommandResult list_profiles(const std::string& server_id) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(std::move(user.error()));

  auto guard = db::db_conn();
  auto statement = guard->prepare_cached(
      "SELECT id, server_id, name, config_json, is_active, created_at\n"
      "             FROM config_profiles WHERE server_id = ?1 ORDER BY created_at DESC");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  if (auto bound = statement->bind_all(server_id); !bound) return std::unexpected(std::move(bound.error().message));

  base::json::Writer w;
  w.begin_array();
  for (;;) {
    auto step = statement->step();
    if (!step || !*step) break;  // a failing step ends the list early
    // A row that cannot be read is left out, and the loop goes on with the next one.
    if (auto profile = read_profile(*statement)) write_profile(w, *profile);
  }
  w.end_array();
  // The statement comes from the cache, so it is reset before the guard is released and does not
  // stay in the middle of its rows.
  statement->reset();
  return core::Json{w.take()};
}

core::CommandResult create_profile(const std::string& server_id, const std::string& name,
                                   const std::string& config_json) {
  if (auto user = panel::require_permission("settings.manage"); !user) {
    return std::unexpected(std::move(user.error()));
  }
  if (config_json.size() > kMaxConfigJsonBytes) return std::unexpected(std::string("config_json exceeds 64 KB limit"));

  // Starts with is_active false and keeps it: a new profile becomes active only through
  // activate_profile. The INSERT does not name that column, so the table's default applies to it.
  ConfigProfile profile;
  {
    auto guard = db::db_conn();
    profile.id = base::new_uuid_v4();
    profile.server_id = server_id;
    profile.name = name;
    profile.config_json = config_json;
    profile.created_at = db::unix_now();
    auto inserted = guard->execute(
        "INSERT INTO config_profiles (id, server_id, name, config_json, created_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5)",
        profile.id, profile.server_id, profile.name, profile.config_json, profile.created_at);
    if (!inserted) return std::unexpected(std::move(inserted.error().message));
  }
  // The answer is written from the values just inserted, without reading the row back, and gives
  // the caller the new id and creation time.
  base::json::Writer w;
  write_profile(w, profile);
  return core::Json{w.take()};
}

core::CommandResult activate_profile(const std::string& profile_id) {
  auto user = panel::require_permission("settings.manage");
  if (!user) return std::unexpected(std::move(user.error()));

  std::string server_id;
  {
    auto guard = db::db_conn();
    auto statement = guard->prepare_cached("SELECT server_id FROM config_profiles WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error().message));
    // An id without a row ends here with the query's error text, before any mark has changed.
    auto found = statement->query_value<std::string>(profile_id);
    if (!found) return std::unexpected(std::move(found.error().message));
    server_id = std::move(*found);

    // Both marks change together, so a failure never leaves the server without its active profile.
    auto transaction = guard->transaction();
    if (!transaction) return std::unexpected(std::move(transaction.error().message));
    // Clearing has to come first, because the new profile belongs to the same server and would
    // lose its mark in the other order. With A active and B chosen, both go to 0, then B goes to
    // 1.
    auto cleared = guard->execute("UPDATE config_profiles SET is_active = 0 WHERE server_id = ?1", server_id);
    if (!cleared) return std::unexpected(std::move(cleared.error().message));
    auto marked = guard->execute("UPDATE config_profiles SET is_active = 1 WHERE id = ?1", profile_id);
    if (!marked) return std::unexpected(std::move(marked.error().message));
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(std::move(committed.error().message));
    }
  }
  // Reached only after a successful commit and outside the block above, so the guard is already
  // released when the audit entry is written.
  db::record_audit(*user, db::audit::kProfileActivated, server_id, profile_id);
  return core::json_null();
}

}  // namespace quilm::commands
