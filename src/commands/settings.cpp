/*
 * Reads and writes single values of the app_settings table. Reading needs a current user, writing
 * the settings.manage permission. Both refuse the protected keys before they take the database
 * guard, and writing also checks a reserved prefix and the sizes.
 */
#include "commands/settings.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/json_write.h"
#include "db/database.h"
#include "panel/gates.h"

namespace quilm::commands {
namespace {

// Written only by the local-credential commands.
constexpr std::array<std::string_view, 2> kProtectedSettingKeys = {"launcher_credential_hash",
                                                                   "launcher_local_role"};
// Tested with starts_with in set_setting, so auth_fail_x is refused there while auth_fail, without
// the last underscore, is not.
constexpr std::string_view kReservedPrefix = "auth_fail_";
constexpr std::size_t kMaxKeyBytes = 128;
constexpr std::size_t kMaxValueBytes = 4096;

// Compares whole keys, case included.
bool is_protected(std::string_view key) {
  for (auto k : kProtectedSettingKeys) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

core::CommandResult get_setting(const std::string& key) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(std::move(user.error()));
  if (is_protected(key)) return std::unexpected(std::string("Access denied"));

  auto guard = db::db_conn();
  auto statement = guard->prepare_cached("SELECT value FROM app_settings WHERE key = ?1");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  auto value = statement->query_value<std::string>(key);
  if (!value) {
    // A key that was never set is no failure: it gives null, which differs from a stored empty
    // text, answered as a quoted empty string.
    if (value.error().no_rows()) return core::json_null();
    return std::unexpected(std::move(value.error().message));
  }
  return core::Json{base::json::quote(*value)};
}

core::CommandResult set_setting(const std::string& key, const std::string& value) {
  if (auto user = panel::require_permission("settings.manage"); !user) {
    return std::unexpected(std::move(user.error()));
  }
  if (is_protected(key) || key.starts_with(kReservedPrefix)) {
    return std::unexpected(fmt::format("Key '{}' is protected and cannot be modified via this command", key));
  }
  // Both limits count bytes and include the limit itself: a key of 128 bytes passes, one of 129
  // does not.
  if (key.size() > kMaxKeyBytes) {
    return std::unexpected(fmt::format("Setting key too long (max {} characters)", kMaxKeyBytes));
  }
  if (value.size() > kMaxValueBytes) {
    return std::unexpected(fmt::format("Setting value too long (max {} characters)", kMaxValueBytes));
  }

  auto guard = db::db_conn();
  auto written = guard->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value);
  if (!written) return std::unexpected(std::move(written.error().message));
  return core::json_null();
}

}  // namespace quilm::commands
