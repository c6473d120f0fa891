#include "app/setup.h"

#include <utility>

#include "base/file.h"
#include "base/os_error.h"
#include "core/app_identity.h"
#include "core/panic.h"
#include "db/database.h"
#include "monitor/monitor_loop.h"
#include "panel/server_cache.h"
#include "platform/app_dirs.h"
#include "server/local_runs.h"
#include "server/registry.h"
#include "updater/downloads.h"
#include "updater/update_journal.h"

namespace quilm::app {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> default_app_data_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(std::string("no roaming app-data folder: neither XDG_DATA_HOME nor HOME is set"));
  return *roaming / core::kAppIdentifier;
}

SetupPaths default_setup_paths(std::optional<fs::path> resource_dir_override) {
  SetupPaths paths;
  paths.app_data_dir = default_app_data_dir;
  paths.resource_dir = [override_dir = std::move(resource_dir_override)]() -> std::expected<fs::path, std::string> {
    if (override_dir) return *override_dir;
    auto dir = platform::executable_dir();
    if (!dir) return std::unexpected(std::string("the executable's folder cannot be resolved"));
    return *dir;
  };
  return paths;
}

std::expected<void, std::string> setup_app(const SetupPaths& paths) {
  auto data_dir = paths.app_data_dir ? paths.app_data_dir()
                                     : std::expected<fs::path, std::string>(std::unexpect, "no path service");
  if (!data_dir) core::panic("failed to get app data dir: " + data_dir.error());

  // Only its owner may reach the data folder: it holds the database with console lines and sessions.
  if (auto ec = base::make_private_dir(*data_dir)) return std::unexpected(base::os_error_text(ec));

  if (auto db = db::init_db(*data_dir); !db) core::panic("failed to init database: " + db.error());

  auto resource_dir = paths.resource_dir ? paths.resource_dir()
                                         : std::expected<fs::path, std::string>(std::unexpect, "no path service");
  if (!resource_dir) core::panic("resource dir: " + resource_dir.error());

  if (auto registry = server::load_server_registry(*resource_dir); !registry) {
    core::panic("failed to init server registry: " + registry.error());
  }

  // The database lock is released inside load_server_cache, before the overlay takes the registry's.
  auto rows = panel::load_server_cache();
  if (!rows.empty()) panel::apply_panel_servers(rows);

  // Servers that an earlier run launched and that still run under their keepers are this run's again.
  server::adopt_running_servers(std::chrono::milliseconds(0));

  updater::remove_stale_temp_downloads();  // left by a launcher that ended during an update
  updater::recover_interrupted_updates();  // what such a launcher left in install folders: undone or finished
  monitor::start_monitor_loop();  // a detached task on the runtime until the process ends
  return {};
}

}  // namespace quilm::app
