/*
 * Checks listing, creating and activating configuration profiles against a test database, through
 * both the command's answer and what is left in the tables. Rows are mostly planted by direct SQL,
 * which gives them fixed ids and times that create_profile would choose itself. After an
 * activation the tests read back the active marks and the audit rows, since the answer on success
 * is just "null". Listing needs only a session, while creating and activating also need
 * settings.manage, or the owner's sign-in.
 */
#include "commands/profiles.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panel/gates_fixture.h"
#include "support/audit_rows.h"
#include "support/command_answer.h"

namespace quilm::commands {
namespace {

using nlohmann::ordered_json;
using testing::Answer;
using testing::err;
using testing::text_of;

// A failed result is recorded but does not stop the test; the caller gets an empty value instead.
// The ordered JSON type keeps members as they were written, which the checks on key order and on
// dumped text depend on.
ordered_json parse(const core::CommandResult& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? ordered_json::parse(r->text) : ordered_json();
}

// Inserts a profile row directly: id, server, created_at, active.
void add_profile(const std::string& id, const std::string& server, std::int64_t created_at, bool active) {
  auto guard = db::db_conn();
  auto done = guard->execute(
      "INSERT INTO config_profiles (id, server_id, name, config_json, created_at, is_active) "
      "VALUES (?1, ?2, ?3, '{}', ?4, ?5)",
      id, server, "name-" + id, created_at, active ? 1 : 0);
  // A fatal assertion leaves only this helper, so the calling test carries on without the row.
  ASSERT_TRUE(done) << done.error().message;
}

// id → is_active of every profile.
std::map<std::string, int> marks() {
  // Reads the table directly rather than through list_profiles, so the marks of all servers are
  // seen at once. A failed step ends the loop just as the last row does.
  std::map<std::string, int> out;
  auto guard = db::db_conn();
  auto st = guard->prepare("SELECT id, is_active FROM config_profiles");
  EXPECT_TRUE(st);
  while (st && st->step().value_or(false)) out[st->get<std::string>(0).value()] = static_cast<int>(st->get<std::int64_t>(1).value());
  return out;
}

using testing::audit_rows;
using testing::AuditRow;

class ProfilesTest : public testing::DatabaseTest {};

TEST_F(ProfilesTest, GatesComeFirst) {
  EXPECT_EQ(text_of(list_profiles("a")), err("Not authenticated"));
  // The text is over the size limit and the id below does not exist, yet both answers name the
  // missing session and later the missing permission. The gates therefore run before the arguments
  // are looked at.
  EXPECT_EQ(text_of(create_profile("a", "n", std::string(70000, 'x'))), err("Not authenticated"));
  EXPECT_EQ(text_of(activate_profile("missing")), err("Not authenticated"));
  sign_in("member", R"(["server.launch"])");
  EXPECT_EQ(text_of(list_profiles("a")), "[]");
  EXPECT_EQ(text_of(create_profile("a", "n", std::string(70000, 'x'))), err("Permission denied: settings.manage"));
  EXPECT_EQ(text_of(activate_profile("missing")), err("Permission denied: settings.manage"));
}

// Neither the name, the server id nor the configuration is validated: an empty name, a server
// outside the catalogue and broken JSON are all stored as given. The one limit is on size, where
// 65536 bytes pass and 65537 do not.
TEST_F(ProfilesTest, CreateStoresTheTextsUnchanged) {
  sign_in("member", R"(["settings.manage"])");
  struct Case {
    std::string name;
    std::string server, profile_name, config;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty name", "mc-survival", "", "{\"a\":1}", true},
      {"config that is not JSON", "not-in-catalogue", "Weekend", "{{ not json", true},
      {"config of 65536 bytes", "a", "big", std::string(65536, 'x'), true},
      {"config of 65537 bytes", "a", "too big", std::string(65537, 'x'), false},
      {"multi-byte config over the limit", "a", "wide", [] {
         std::string s;
         // 21846 characters of three bytes make 65538 bytes. Counted as characters they would be
         // far below the limit, so this case shows that bytes are counted.
         for (int i = 0; i < 21846; ++i) s += "\xE2\x82\xAC";  // 65538 bytes
         return s;
       }(), false},
  };
  // Matches a random (version 4) UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call so that created_at can be checked against a range; an exact comparison
    // would fail whenever the second changes in between.
    const auto before = db::unix_now();
    auto created = create_profile(c.server, c.profile_name, c.config);
    if (!c.accepted) {
      EXPECT_EQ(text_of(created), err("config_json exceeds 64 KB limit"));
      continue;
    }
    auto json = parse(created);
    ASSERT_TRUE(json.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "server_id", "name", "config_json", "is_active", "created_at"}));
    EXPECT_TRUE(std::regex_match(json["id"].get<std::string>(), uuid)) << json["id"];
    EXPECT_EQ(json["server_id"], c.server);
    EXPECT_EQ(json["name"], c.profile_name);
    EXPECT_EQ(json["config_json"], c.config);
    EXPECT_EQ(json["is_active"], false);
    EXPECT_GE(json["created_at"].get<std::int64_t>(), before);
    EXPECT_LE(json["created_at"].get<std::int64_t>(), db::unix_now());

    auto listed = parse(list_profiles(c.server));
    bool found = false;
    // The listed entry must equal the whole object returned on creation, so both commands have to
    // write the same members.
    for (const auto& p : listed) found = found || p == json;
    EXPECT_TRUE(found) << listed.dump();
  }
}

TEST_F(ProfilesTest, ListIsNewestFirstAndSkipsUnreadableRows) {
  sign_in("member");
  add_profile("old", "a", 100, false);
  add_profile("new", "a", 300, true);
  add_profile("mid", "a", 200, false);
  add_profile("same-second", "a", 200, false);
  add_profile("other", "b", 400, false);
  // The first row has a blob for its name and a time of 250, so it would come second if it were
  // readable. It is left out without failing the list. The second row carries the mark 7.
  testing::exec_sql(
      "INSERT INTO config_profiles (id, server_id, name, config_json, created_at) VALUES ('blob', 'a', X'00', '{}', 250);"
      "INSERT INTO config_profiles (id, server_id, name, config_json, created_at, is_active) "
      "VALUES ('odd-mark', 'a', 'n', '{}', 50, 7)");
  auto listed = parse(list_profiles("a"));
  std::vector<std::string> ids;
  for (const auto& p : listed) ids.push_back(p["id"]);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "new");
  // Both rows have the time 200 and nothing settles the order between equal times, so either order
  // is accepted.
  EXPECT_TRUE((ids[1] == "mid" && ids[2] == "same-second") || (ids[1] == "same-second" && ids[2] == "mid"));
  EXPECT_EQ(ids[3], "old");
  EXPECT_EQ(ids[4], "odd-mark");
  EXPECT_EQ(listed[0]["is_active"], true);
  EXPECT_EQ(listed[4]["is_active"], true);  // any non-zero mark is active
  EXPECT_EQ(listed[0].dump(),
            R"({"id":"new","server_id":"a","name":"name-new","config_json":"{}","is_active":true,"created_at":300})");
}

// Activating B clears A on the same server and leaves C on the other one alone. Repeating it
// changes no mark but still writes a second, identical audit row.
TEST_F(ProfilesTest, ActivateMovesTheMarkWithinOneServer) {
  sign_in("member", R"(["settings.manage"])");
  add_profile("A", "a", 100, true);
  add_profile("B", "a", 200, false);
  add_profile("C", "b", 300, true);
  ASSERT_EQ(text_of(activate_profile("B")), "null");
  EXPECT_EQ(marks(), (std::map<std::string, int>{{"A", 0}, {"B", 1}, {"C", 1}}));
  ASSERT_EQ(text_of(activate_profile("B")), "null");
  EXPECT_EQ(marks(), (std::map<std::string, int>{{"A", 0}, {"B", 1}, {"C", 1}}));
  const AuditRow row{"u1", "profile_activated", "a", "B"};
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{row, row}));
}

TEST_F(ProfilesTest, ActivateUnknownProfile) {
  sign_in("owner");
  add_profile("A", "a", 100, true);
  // The database's own message for a missing row is passed on, and neither the marks nor the audit
  // log change.
  EXPECT_EQ(text_of(activate_profile("nope")), err("Query returned no rows"));
  EXPECT_EQ(marks(), (std::map<std::string, int>{{"A", 1}}));
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(ProfilesTest, FailedActivationKeepsTheActiveProfile) {
  sign_in("owner");
  add_profile("A", "a", 100, true);
  add_profile("B", "a", 200, false);
  // The trigger fires only when a mark is set to 1, so clearing A's mark is allowed and setting
  // B's fails. A must still be active afterwards: the two updates stand or fall together, and a
  // server does not end up without its active profile.
  testing::exec_sql(
      "CREATE TRIGGER refuse_mark BEFORE UPDATE OF is_active ON config_profiles "
      "WHEN NEW.is_active = 1 BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
  EXPECT_EQ(text_of(activate_profile("B")), err("mark refused"));
  EXPECT_EQ(marks(), (std::map<std::string, int>{{"A", 1}, {"B", 0}}));
  EXPECT_TRUE(audit_rows().empty());
  // The connection is usable afterwards (no transaction left open).
  testing::exec_sql("DROP TRIGGER refuse_mark");
  EXPECT_EQ(text_of(activate_profile("B")), "null");
  EXPECT_EQ(marks(), (std::map<std::string, int>{{"A", 0}, {"B", 1}}));
}

TEST_F(ProfilesTest, DatabaseErrorsAreShown) {
  sign_in("owner");
  // With the table gone, each command has to return the database's message rather than an empty
  // list or a false success.
  testing::exec_sql("DROP TABLE config_profiles");
  EXPECT_EQ(text_of(list_profiles("a")), err("no such table: config_profiles"));
  EXPECT_EQ(text_of(create_profile("a", "n", "{}")), err("no such table: config_profiles"));
  EXPECT_EQ(text_of(activate_profile("A")), err("no such table: config_profiles"));
}

}  // namespace
}  // namespace quilm::commands
