/*
 * Puts session rows into a real database and checks what the three gate functions return for them:
 * a user id on success, or the exact refusal text. The first test walks a table of cases through
 * run(), which picks the gate to call. The second starts from a row that passes every gate,
 * damages the table or one column, and checks which gates then fail. Both tests reuse one database
 * for all their rounds, so each round begins by clearing the session table.
 */
#include "panel/gates.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel/gates_fixture.h"

namespace quilm::panel {
namespace {

using testing::SessionRow;

enum class Check { current_user, permission, server_permission };

struct GateCase {
  std::string name;
  // Inserted in the order given. Some cases list the newer session first and some last, so the
  // order of insertion cannot be what decides.
  std::vector<SessionRow> sessions;
  Check check;
  // Read only by the two permission checks; current_user cases leave it empty.
  std::string permission;
  // Read only by the server_permission check.
  std::string server;
  GateResult expected;
};

GateResult user(std::string id) { return id; }
// Both outcomes carry a string, so the refusal has to be wrapped in std::unexpected; returned
// bare, the text would count as a user id.
GateResult denied(std::string text) { return std::unexpected(std::move(text)); }
const GateResult kNotSignedIn = std::unexpected(std::string("Not authenticated"));

// Id, user and times keep the SessionRow defaults, which is why most cases expect u1. A list left
// out is stored as NULL, not as empty JSON.
SessionRow session(std::string role, std::optional<std::string> permissions = std::nullopt,
                   std::optional<std::string> server_roles = std::nullopt) {
  SessionRow row;
  row.role = std::move(role);
  row.permissions_json = std::move(permissions);
  row.server_roles_json = std::move(server_roles);
  return row;
}

// The seconds are added to the current time on insert. With 0 the row expires at the present
// second and is already refused, so a session must end later than now to count. The role is owner,
// so a refusal can only come from the expiry.
SessionRow expiring_in(std::int64_t seconds) {
  SessionRow row = session("owner");
  row.expires_in = seconds;
  return row;
}

// Gives each row of a two-session case its own user, so that the returned id tells which row was
// read.
SessionRow with_id(SessionRow row, std::string id, std::string user_id, std::int64_t created_at) {
  row.id = std::move(id);
  row.user_id = std::move(user_id);
  row.created_at = created_at;
  return row;
}

GateResult run(const GateCase& c) {
  switch (c.check) {
    case Check::current_user: return current_user_id();
    case Check::permission: return require_permission(c.permission);
    case Check::server_permission: return require_server_permission(c.permission, c.server);
  }
  // Reached only if check holds none of the three enumerators; the switch has no default, so a
  // compiler can warn when a new one is left out.
  return kNotSignedIn;
}

// Where two sessions are live, the greater created_at wins: 200 beats 100, even if the older row
// has more rights. An expired row is passed over first, so the row of 100 decides when that of 200
// has run out. The NUL cases give std::string a length, as a plain literal would end at the NUL:
// 13 bytes of JSON, the NUL and an x make 15 for the roles, and 17 plus 2 make 19 for the list.
std::vector<GateCase> gate_cases() {
  const auto P = Check::permission;
  const auto S = Check::server_permission;
  const auto U = Check::current_user;
  return {
      {"no session", {}, U, "", "", kNotSignedIn},
      {"no session, permission", {}, P, "server.install", "", kNotSignedIn},
      {"no session, server permission", {}, S, "server.launch", "a", kNotSignedIn},
      {"expires this second", {expiring_in(0)}, U, "", "", kNotSignedIn},
      {"expired", {expiring_in(-10)}, P, "server.install", "", kNotSignedIn},
      {"expires next minute", {expiring_in(60)}, U, "", "", user("u1")},
      {"newest session decides, though it has fewer rights",
       {with_id(session("owner"), "old", "boss", 100), with_id(session("member"), "new", "pleb", 200)},
       P, "settings.manage", "", denied("Permission denied: settings.manage")},
      {"newest session gives the user",
       {with_id(session("member"), "new", "pleb", 200), with_id(session("owner"), "old", "boss", 100)},
       U, "", "", user("pleb")},
      {"expired newer session is skipped",
       {with_id(session("member"), "old", "boss", 100), with_id(expiring_in(-1), "new", "pleb", 200)},
       U, "", "", user("boss")},
      {"owner passes everything", {session("owner")}, P, "anything.at.all", "", user("u1")},
      {"admin passes everything", {session("admin")}, S, "server.stop", "x", user("u1")},
      {"capitalised role is not the owner", {session("Owner")}, P, "server.install", "",
       denied("Permission denied: server.install")},
      {"capitalised role still passes through the list", {session("Owner", R"(["server.install"])")}, P,
       "server.install", "", user("u1")},
      {"permission in list", {session("member", R"(["mods.manage","server.install"])")}, P, "server.install", "",
       user("u1")},
      {"permission names are case-sensitive", {session("member", R"(["Server.Install"])")}, P, "server.install",
       "", denied("Permission denied: server.install")},
      {"list applies to every server", {session("member", R"(["server.launch"])")}, S, "server.launch", "any",
       user("u1")},
      {"non-text element empties the list", {session("member", R"(["server.launch", 5])")}, S, "server.launch",
       "a", denied("Permission denied: server.launch (server: a)")},
      {"invalid JSON empties the list", {session("member", R"(["server.launch")")}, P, "server.launch", "",
       denied("Permission denied: server.launch")},
      {"trailing characters empty the list", {session("member", R"(["server.launch"] x)")}, P, "server.launch",
       "", denied("Permission denied: server.launch")},
      {"trailing white space is fine", {session("member", "[\"server.launch\"] \n\t")}, P, "server.launch", "",
       user("u1")},
      {"byte-order mark empties the list", {session("member", "\xEF\xBB\xBF[\"server.launch\"]")}, P,
       "server.launch", "", denied("Permission denied: server.launch")},
      {"object instead of list", {session("member", R"({"server.launch":"x"})")}, P, "server.launch", "",
       denied("Permission denied: server.launch")},
      {"server role admin passes for its server", {session("member", std::nullopt, R"({"a":"admin"})")}, S,
       "server.launch", "a", user("u1")},
      {"server role owner passes for its server", {session("local", std::nullopt, R"({"a":"owner"})")}, S,
       "rcon.access", "a", user("u1")},
      {"server role does not reach another server", {session("member", std::nullopt, R"({"a":"admin"})")}, S,
       "server.launch", "b", denied("Permission denied: server.launch (server: b)")},
      {"server role does not reach the global check", {session("member", std::nullopt, R"({"a":"admin"})")}, P,
       "server.launch", "", denied("Permission denied: server.launch")},
      {"moderator grants nothing", {session("member", std::nullopt, R"({"a":"moderator"})")}, S,
       "server.launch", "a", denied("Permission denied: server.launch (server: a)")},
      {"server ids match exactly", {session("member", std::nullopt, R"({"A":"admin"})")}, S, "server.launch",
       "a", denied("Permission denied: server.launch (server: a)")},
      {"one non-text role discards every role",
       {session("member", std::nullopt, R"({"a":"admin","b":5})")}, S, "server.launch", "a",
       denied("Permission denied: server.launch (server: a)")},
      {"a duplicate server id discards every role",
       {session("member", std::nullopt, R"({"a":"admin","a":"admin"})")}, S, "server.launch", "a",
       denied("Permission denied: server.launch (server: a)")},
      {"a role nested in an object grants nothing",
       {session("member", std::nullopt, R"({"a":{"role":"admin"}})")}, S, "server.launch", "a",
       denied("Permission denied: server.launch (server: a)")},
      {"text after a NUL byte discards every role",
       {session("member", std::nullopt, std::string("{\"a\":\"admin\"}\0x", 15))}, S, "server.launch", "a",
       denied("Permission denied: server.launch (server: a)")},
      {"text after a NUL byte empties the list",
       {session("member", std::string("[\"server.launch\"]\0x", 19))}, P, "server.launch", "",
       denied("Permission denied: server.launch")},
      {"server roles as a list grant nothing", {session("member", std::nullopt, R"(["a"])")}, S, "server.launch",
       "a", denied("Permission denied: server.launch (server: a)")},
      {"bad server roles leave the list working",
       {session("member", R"(["server.launch"])", R"({"a":)")}, S, "server.launch", "a", user("u1")},
  };
}

class GatesTest : public testing::DatabaseTest {};

TEST_F(GatesTest, CasesAgainstSessionRows) {
  for (const auto& c : gate_cases()) {
    SCOPED_TRACE(c.name);
    // The fixture makes a fresh database per test, not per case, so sessions left from the case
    // before could decide this one.
    testing::exec_sql("DELETE FROM user_sessions");
    // An ASSERT that fails in insert_session leaves only that helper. The loop goes on to run the
    // gate, but the test is still marked as failed.
    for (const auto& row : c.sessions) testing::insert_session(row);
    EXPECT_EQ(run(c), c.expected);
  }
}

// Expects "Not authenticated" and not "Permission denied": a session that cannot be read is
// treated like no session at all.
TEST_F(GatesTest, DatabaseFailuresReadAsNotAuthenticated) {
  // Each check reads only its own columns, so an unreadable column fails only the checks that read it.
  struct Failure {
    std::string name;
    std::string sql;
    bool current_user_fails;
    // There is no third flag for the server check, because it reads all of these columns and so
    // fails in every round.
    bool permission_fails;
  };
  // The X'..' values are SQLite blobs, which stay blobs even in a text column, so reading them as
  // text fails.
  const std::vector<Failure> failures = {
      {"missing table", "ALTER TABLE user_sessions RENAME TO gone", true, true},
      {"user id not text", "UPDATE user_sessions SET user_id = X'00'", true, true},
      {"role not text", "UPDATE user_sessions SET role = X'6f776e6572'", false, true},
      {"permissions not text", "UPDATE user_sessions SET permissions_json = X'5b5d'", false, true},
      {"server roles not text", "UPDATE user_sessions SET server_roles_json = X'7b7d'", false, false},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // Removes the row damaged in the round before. The DELETE needs user_sessions under its own
    // name, which is why the missing table round renames it back at its end.
    testing::exec_sql("DROP TABLE IF EXISTS gone; DELETE FROM user_sessions;");
    // Holds both the permission p and the admin role on server s, so before the damage every check
    // would pass and a refusal can only come from the failed read.
    testing::insert_session(session("member", R"(["p"])", R"({"s":"admin"})"));
    // Has to follow the insert: the updates change only rows that exist, and after the rename
    // there is no table to insert into.
    testing::exec_sql(f.sql);
    EXPECT_EQ(current_user_id(), f.current_user_fails ? kNotSignedIn : user("u1"));
    EXPECT_EQ(require_permission("p"), f.permission_fails ? kNotSignedIn : user("u1"));
    EXPECT_EQ(require_server_permission("p", "s"), kNotSignedIn);
    // Only this round moves the table; the others damage a row that the next DELETE clears.
    if (f.name == "missing table") testing::exec_sql("ALTER TABLE gone RENAME TO user_sessions");
  }
}

}  // namespace
}  // namespace quilm::panel
