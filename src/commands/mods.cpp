/*
 * Lists, switches, checks and downloads a server's mods, and opens download pages. Commands that
 * need the server's settings read them from the registry and stop with one shared error text when
 * the id is unknown. In the two commands that go through many mods, failures of single mods are
 * collected beside the results, so the command as a whole still succeeds.
 */
#include "commands/mods.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/url.h"
#include "db/database.h"
#include "packs/guarded_download.h"
#include "packs/mod_list.h"
#include "packs/modrinth_mods.h"
#include "panel/gates.h"
#include "platform/opener.h"
#include "server/registry.h"

namespace quilm::commands {

namespace {

std::string server_not_found(const std::string& server_id) { return fmt::format("Server not found: {}", server_id); }

// Writes a key into the object the caller has open and leaves that object for the caller to close.
void write_failures(base::json::Writer& w, const std::vector<packs::ModFailure>& failed) {
  w.key("failed").begin_array();
  for (const auto& f : failed) w.begin_object().field("id", f.mod_id).field("error", f.error).end_object();
  w.end_array();
}

}  // namespace

core::CommandResult list_mods(const std::string& server_id) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(user.error());
  const auto config = server::registry_get(server_id);
  if (!config) return std::unexpected(server_not_found(server_id));
  return core::Json{packs::mod_list_json(*config)};
}

core::CommandResult toggle_mod(const std::string& server_id, const std::string& mod_id, bool enabled) {
  auto user = panel::require_permission("mods.manage");
  if (!user) return std::unexpected(user.error());
  if (auto stored = packs::store_mod_state(server_id, mod_id, enabled); !stored) return std::unexpected(stored.error());
  // Reached after the state is stored, so a failed change leaves no audit entry.
  db::record_audit(*user, enabled ? db::audit::kModEnabled : db::audit::kModDisabled, server_id, mod_id);
  return core::json_null();
}

core::CommandResult open_download_page(const std::string& url) {
  if (!packs::is_allowed_https_url(url, packs::kDownloadPageHosts))
    return std::unexpected("Refused to open that address");
  // The address as parsed, so what was checked is what opens.
  const auto parsed = base::Url::parse(url);
  // Dereferenced without a test: this relies on is_allowed_https_url accepting only text that
  // Url::parse can read.
  if (auto opened = platform::app_open_url(parsed->href()); !opened) return std::unexpected(opened.error());
  return core::json_null();
}

core::AsyncCommandResult check_mod_updates(std::string server_id) {
  if (auto user = panel::current_user_id(); !user) co_return std::unexpected(user.error());
  auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected(server_not_found(server_id));
  auto check = co_await packs::mods_with_updates(std::move(*config));
  if (!check) co_return std::unexpected(check.error());
  // The updates found and, per mod that could not be checked, why.
  base::json::Writer w;
  w.begin_object().key("updates").value(check->updates);
  write_failures(w, check->failed);
  w.end_object();
  co_return core::Json{w.take()};
}

core::AsyncCommandResult download_mod(std::string server_id, std::string mod_id) {
  auto written = co_await packs::download_modrinth_mod(std::move(server_id), std::move(mod_id));
  if (!written) co_return std::unexpected(written.error());
  co_return core::Json{base::json::quote(*written)};
}

core::AsyncCommandResult install_server_mods(std::string server_id) {
  if (auto user = panel::require_permission("mods.download"); !user) co_return std::unexpected(user.error());
  const auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected(server_not_found(server_id));
  // Per mod, the file written and its folder, or why it failed.
  base::json::Writer w;
  w.begin_object().key("installed").begin_array();
  // Kept aside because the "installed" array is still open while the loop runs; "failed" can be
  // written only after it is closed.
  std::vector<packs::ModFailure> failed;
  for (std::string& mod_id : packs::enabled_modrinth_mod_ids(*config)) {
    // Both ids are copied, since server_id serves the next round and mod_id is used again below.
    auto file_name = co_await packs::download_modrinth_mod(server_id, mod_id);
    if (!file_name) {
      // One failed mod does not stop the rest: of three with the second failing, two are listed as
      // installed and one as failed. The id is moved from, so the round must end here.
      failed.push_back({std::move(mod_id), std::move(file_name.error())});
      continue;
    }
    const auto mod = std::ranges::find(config->mods, mod_id, &server::ModEntry::id);
    // The entry found is used untested, which holds as long as the ids come from this same config.
    const auto folder = packs::mod_destination_folder(*config, *mod);
    w.begin_object()
        .field("id", mod_id)
        .field("fileName", *file_name)
        .field("folder", folder ? folder->string() : std::string());
    w.end_object();
  }
  w.end_array();
  write_failures(w, failed);
  w.end_object();
  co_return core::Json{w.take()};
}

}  // namespace quilm::commands
