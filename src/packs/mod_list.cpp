/*
 * Combines the mods of a server definition with the enabled flags stored in the database, and
 * writes those flags. Reading goes through one lookup that takes an open connection, so a caller
 * walking many mods locks the database once. A stored flag overrides the definition's, which stays
 * the fallback.
 */
#include "packs/mod_list.h"

#include "base/json_write.h"
#include "db/database.h"

namespace quilm::packs {

bool is_mod_enabled(db::Connection& conn, std::string_view server_id, const server::ModEntry& mod) {
  auto statement = conn.prepare_cached("SELECT enabled FROM mod_state WHERE server_id = ?1 AND mod_id = ?2");
  if (!statement) return mod.enabled;
  auto stored = statement->query_value<std::int64_t>(server_id, mod.id);
  // A stored 0 disables a mod that the definition enables, and a stored 1 does the reverse.
  return stored ? *stored != 0 : mod.enabled;
}

std::string mod_list_json(const server::ServerConfig& config) {
  base::json::Writer w;
  // Taken once and lent to is_mod_enabled for each mod, so the list shows one state of the flags.
  auto guard = db::db_conn();
  w.array([&] {
    for (const server::ModEntry& mod : config.mods) {
      w.begin_object()
          .field("id", mod.id)
          .field("name", mod.name)
          .field("type", mod.type)
          .field("source", mod.source)
          .field("enabled", is_mod_enabled(*guard, config.id, mod))
          .field("version", mod.version)
          .field("update_available", false)
          .field("mandatory", mod.mandatory)
          .field("category", mod.category)
          .end_object();
    }
  });
  return w.take();
}

std::expected<void, std::string> store_mod_state(std::string_view server_id, std::string_view mod_id, bool enabled) {
  auto guard = db::db_conn();
  const std::int64_t now = db::unix_now();
  auto statement = guard->prepare_cached(
      "INSERT OR REPLACE INTO mod_state (server_id, mod_id, enabled, installed_at)\n"
      "             VALUES (?1, ?2, ?3, ?4)");
  if (!statement) return std::unexpected(statement.error().message);
  if (auto done = statement->execute(server_id, mod_id, enabled ? 1 : 0, now); !done)
    return std::unexpected(done.error().message);
  return {};
}

}  // namespace quilm::packs
