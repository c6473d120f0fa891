/*
 * Answers questions about the configured servers and starts, stops and restarts them. The registry
 * supplies the configurations, the process table their running state and the database the logs and
 * saved install paths. Each command checks the user or a permission first, and only then touches
 * these sources. The launch commands are coroutines that wait for the process work and reduce its
 * outcome to null or an error text.
 */
#include "commands/servers.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json_write.h"
#include "db/database.h"
#include "panel/gates.h"
#include "server/definitions.h"
#include "server/install_path.h"
#include "server/launch.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "updater/update_cache.h"

namespace quilm::commands {
namespace {

using core::CommandResult;

constexpr std::int64_t kDefaultLogLimit = 500;
constexpr std::int64_t kMaxLogLimit = 5000;

// Lets functions with different expected types return the same kind of error, since
// std::unexpected converts to each of them.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// True for anything stat() can reach, a plain file as well as a folder. A missing path setting, a
// dangling link or a folder that may not be searched gives false.
bool has_metadata(const std::optional<std::string>& path) {
  if (!path) return false;
  struct stat st;
  return ::stat(path->c_str(), &st) == 0;
}

// Mixes stored configuration with facts looked up on each call: process state, a stat() of the
// install path and the cached update result. Nothing here asks the network for a new version.
std::string build_server_summary(const std::vector<server::ServerConfig>& configs) {
  base::json::Writer w;
  w.begin_array();
  for (const auto& c : configs) {
    w.begin_object()
        .field("id", c.id)
        .field("displayName", c.display_name)
        .field("game", c.game)
        .field("engine", c.engine)
        .field("accentColor", c.accent_color)
        .field("tags", c.tags)
        .field("state", server::server_state_wire(server::process_state(c.id)))
        .field("installDetected", has_metadata(c.install_path.current()))
        .field("updateAvailable", updater::update_cache().get(c.id))
        .field("banner", c.banner)
        .field("bgVideo", c.bg_video)
        .field("updateType", server::update_type_display_name(c.update.type))
        .field("connectUrl", c.connect_url)
        .key("modpack");
    // The key "modpack" was written just before, so this call has to supply its value before the
    // object is closed.
    server::write_modpack_ref(w, c.modpack);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// A success carries no value, so it is answered as JSON null.
CommandResult from_launch(const std::expected<void, std::string>& result) {
  if (!result) return fail(result.error());
  return core::json_null();
}

}  // namespace

core::CommandResult list_servers() {
  if (auto user = panel::current_user_id(); !user) return fail(user.error());
  return core::Json{build_server_summary(server::registry_list())};
}

core::CommandResult get_server(const std::string& id) {
  if (auto user = panel::current_user_id(); !user) return fail(user.error());
  auto config = server::registry_get(id);
  if (!config) return fail(fmt::format("Server '{}' not found", id));
  return core::Json{server::serialize_server_config(*config)};
}

core::CommandResult update_server_install_path(const std::string& id, const std::string& path) {
  if (auto user = panel::require_permission("settings.manage"); !user) return fail(user.error());
  // This lookup ends before the database guard is taken, so it does not disturb the lock order
  // below.
  if (!server::registry_get(id)) return fail(fmt::format("Unknown server: {}", id));
  if (auto refusal = server::install_path_refusal(path)) return fail(std::move(*refusal));

  // Database lock first, then the registry's.
  auto guard = db::db_conn();
  // An upsert, because a configured server may have no row yet. On a conflict only install_path
  // changes and the other columns of the row keep their values, which replacing the whole row
  // would not do.
  auto st = guard->prepare_cached(
      "INSERT INTO servers (id, install_path) VALUES (?1, ?2)\n"
      "         ON CONFLICT(id) DO UPDATE SET install_path = ?2");
  if (!st) return fail(st.error().message);
  if (auto done = st->execute(id, path); !done) return fail(done.error().message);
  // Comes after the database write: if that fails, the registry keeps the old path and the two
  // still agree.
  server::registry_set_install_path(id, path);
  return core::json_null();
}

core::CommandResult get_server_logs(const std::string& server_id, std::optional<std::int64_t> limit) {
  if (auto user = panel::current_user_id(); !user) return fail(user.error());
  // Without a limit 500 rows are asked for; a limit of 20 stays 20, and one of 9000 is cut to
  // 5000.
  const std::int64_t rows = limit ? std::min(*limit, kMaxLogLimit) : kDefaultLogLimit;

  base::json::Writer w;
  w.begin_array();
  {
    auto guard = db::db_conn();
    // The index on (server_id, timestamp DESC) keeps lines of one second in their insert order.
    auto st = guard->prepare_cached(
        "SELECT timestamp, level, message FROM server_logs\n"
        "             WHERE server_id = ?1\n"
        "             ORDER BY timestamp DESC\n"
        "             LIMIT ?2");
    if (!st) return fail(st.error().message);
    if (auto bound = st->bind_all(server_id, rows); !bound) return fail(bound.error().message);
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      auto timestamp = st->get<std::int64_t>(0);
      auto level = st->get<std::string>(1);
      auto message = st->get<std::string>(2);
      // A line with an unreadable column is skipped, while a failing step above ends the list with
      // the lines read so far.
      if (!timestamp || !level || !message) continue;
      w.begin_object().field("timestamp", *timestamp).field("level", *level).field("message", *message).end_object();
    }
    // Puts the cached statement back to its start while the guard is still held.
    st->reset();
  }
  w.end_array();
  return core::Json{w.take()};
}

core::AsyncCommandResult launch_server(std::string id) {
  auto user = panel::require_server_permission("server.launch", id);
  if (!user) co_return fail(user.error());
  auto config = server::registry_get(id);
  if (!config) co_return fail(fmt::format("Server '{}' not found", id));
  // Held until the launch has ended: a second launch meanwhile is refused like one of a running server.
  auto claim = server::claim_launch(id);
  if (!claim) co_return fail(std::move(claim.error()));
  // Written after the claim, so a launch refused because another one is under way leaves no audit
  // entry.
  db::record_audit(*user, db::audit::kServerLaunch, id, std::nullopt);
  co_return from_launch(co_await server::launch_process(std::move(*config)));
}

core::AsyncCommandResult stop_server(std::string id) {
  auto user = panel::require_server_permission("server.stop", id);
  if (!user) co_return fail(user.error());
  // Written before the stop is tried, so the entry records the request and not its success.
  db::record_audit(*user, db::audit::kServerStop, id, std::nullopt);
  co_return from_launch(co_await server::stop_process(id));
}

core::AsyncCommandResult restart_server(std::string id) {
  auto user = panel::require_server_permission("server.restart", id);
  if (!user) co_return fail(user.error());
  // The user id goes along with the call, and unlike launch and stop no audit entry is written at
  // this level.
  co_return from_launch(co_await server::restart(id, *user));
}

}  // namespace quilm::commands
