/*
 * Calls get_setting and set_setting through a database fixture and compares the exact text or
 * error of each answer. Writes are proved by reading back: get_setting answers the stored text as
 * a JSON string, or null when the key has no row. The launcher_ keys under test are refused in
 * both directions, the auth_fail_ prefix just for writing. sign_in has to come before a call that
 * should get past the session check, and states the commands cannot produce are put into
 * app_settings with exec_sql.
 */
#include "commands/settings.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "panel/gates_fixture.h"
#include "support/command_answer.h"

namespace quilm::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::ok;
using testing::text_of;

// n counts units, not bytes: 50 repeats of the three-byte "\xE2\x82\xAC" are 150 bytes long.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class SettingsTest : public testing::DatabaseTest {};

TEST_F(SettingsTest, SignInComesFirst) {
  // An ordinary key, a protected one, one under the reserved prefix and an empty one give the same
  // error, so the session is checked before the key is looked at.
  for (const std::string key : {"auto_refresh", "launcher_local_role", "auth_fail_x", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text_of(get_setting(key)), err("Not authenticated"));
    EXPECT_EQ(text_of(set_setting(key, "v")), err("Not authenticated"));
  }
  // Reading needs no grant, writing does. The permission is checked before the key's protection:
  // launcher_local_role gets the permission error here, but the protected-key error once an owner
  // writes it.
  sign_in("member");
  EXPECT_EQ(text_of(get_setting("auto_refresh")), ok("null"));
  EXPECT_EQ(text_of(set_setting("launcher_local_role", "owner")), err("Permission denied: settings.manage"));
  EXPECT_EQ(text_of(set_setting("auto_refresh", "true")), err("Permission denied: settings.manage"));
}

TEST_F(SettingsTest, MemberWithSettingsManageMayWrite) {
  sign_in("member", R"(["settings.manage"])");
  EXPECT_EQ(text_of(set_setting("confirm_launch", "false")), ok("null"));
  EXPECT_EQ(text_of(get_setting("confirm_launch")), ok("\"false\""));
}

TEST_F(SettingsTest, WritesAndRefusals) {
  sign_in("owner");
  const std::string protected_text = "Key '{}' is protected and cannot be modified via this command";
  // The template is copied first because replace edits in place; 2 is the length of the "{}" that
  // makes room for the key.
  auto protected_key = [&](const std::string& key) {
    std::string t = protected_text;
    return err(t.replace(t.find("{}"), 2, key));
  };
  struct Case {
    std::string name;
    std::string key;
    std::string value;
    Answer expected;
  };
  // 10 bytes of prefix and 200 more make 210, over the limit of 128, so the error tells which of
  // the two checks runs first.
  const std::string long_reserved = "auth_fail_" + repeat("x", 200);
  // Both limits count UTF-8 bytes: 50 three-byte characters are 150 bytes, over 128, and 1366 of
  // them are 4098, over 4096. A refused key must not be stored by an earlier case, since the loop
  // expects to read null for it.
  const std::vector<Case> cases = {
      {"plain", "auto_refresh", "true", ok("null")},
      {"empty value", "crash_notifications", "", ok("null")},
      {"empty key", "", "v", ok("null")},
      {"credential hash", "launcher_credential_hash", "x", protected_key("launcher_credential_hash")},
      {"local role", "launcher_local_role", "owner", protected_key("launcher_local_role")},
      {"reserved prefix alone", "auth_fail_", "1", protected_key("auth_fail_")},
      {"reserved prefix", "auth_fail_alice", "1", protected_key("auth_fail_alice")},
      {"protection before length", long_reserved, "1", protected_key(long_reserved)},
      {"nine bytes of the prefix", "auth_fail", "1", ok("null")},
      {"protected keys are case-sensitive", "Launcher_local_role", "x", ok("null")},
      {"key of 128 bytes", repeat("k", 128), "v", ok("null")},
      {"key of 129 bytes", repeat("k", 129), "v", err("Setting key too long (max 128 characters)")},
      {"key of 50 three-byte characters", repeat("\xE2\x82\xAC", 50), "v",
       err("Setting key too long (max 128 characters)")},
      {"value of 4096 bytes", "big", repeat("v", 4096), ok("null")},
      {"value of 4097 bytes", "bigger", repeat("v", 4097), err("Setting value too long (max 4096 characters)")},
      {"value of 1366 three-byte characters", "wide", repeat("\xE2\x82\xAC", 1366),
       err("Setting value too long (max 4096 characters)")},
      {"key checked before value", repeat("k", 129), repeat("v", 5000), err("Setting key too long (max 128 characters)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(set_setting(c.key, c.value)), c.expected);
    // An empty value reads back as a quoted empty string, which keeps it apart from a missing row.
    if (c.expected) {
      EXPECT_EQ(text_of(get_setting(c.key)), ok(base::json::quote(c.value)));
    } else if (c.key.rfind("launcher_", 0) != 0) {
      // rfind at position 0 is a prefix test. Refused launcher_ keys are left out because reading
      // them is denied; auth_fail_ keys can be read, so their absence shows.
      EXPECT_EQ(text_of(get_setting(c.key)), ok("null"));  // nothing was written
    }
  }
}

TEST_F(SettingsTest, ReadsAndProtectedReads) {
  sign_in("owner");
  // set_setting refuses three of these keys, so the rows are inserted directly. With a row
  // present, "Access denied" is known to hide a real value.
  testing::exec_sql(
      "INSERT INTO app_settings (key, value) VALUES ('launcher_local_role', 'owner'), "
      "('launcher_credential_hash', '$argon2id$x'), ('auth_fail_alice', '3'), ('update_notifications', 'true')");
  struct Case {
    std::string key;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"launcher_local_role", err("Access denied")},
      {"launcher_credential_hash", err("Access denied")},
      {"auth_fail_alice", ok("\"3\"")},
      {"update_notifications", ok("\"true\"")},
      {"Update_notifications", ok("null")},
      {"never written", ok("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(text_of(get_setting(c.key)), c.expected);
  }
}

TEST_F(SettingsTest, SetReplacesTheValue) {
  sign_in("admin");
  ASSERT_EQ(text_of(set_setting("auto_refresh", "true")), ok("null"));
  ASSERT_EQ(text_of(set_setting("auto_refresh", "false")), ok("null"));
  EXPECT_EQ(text_of(get_setting("auto_refresh")), ok("\"false\""));
}

TEST_F(SettingsTest, DatabaseErrorsAreShown) {
  sign_in("owner");
  testing::exec_sql("DROP TABLE app_settings");
  EXPECT_EQ(text_of(get_setting("k")), err("no such table: app_settings"));
  EXPECT_EQ(text_of(set_setting("k", "v")), err("no such table: app_settings"));
  // The value column has no type, so 5 stays an integer; with TEXT affinity SQLite would store it
  // as '5' and the read would find text.
  testing::exec_sql("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value)");
  testing::exec_sql("INSERT INTO app_settings VALUES ('n', 5)");
  EXPECT_FALSE(get_setting("n"));  // a value that is not text
}

}  // namespace
}  // namespace quilm::commands
