/*
 * Drives the login, logout, current-user and offline-credential commands against a test database,
 * a scripted panel and a fake credential store, comparing the answers as text. Login asks the
 * panel first: a 401 is final, while a 503 lets the local credential decide. A login leaves a row
 * in user_sessions, and the newest unexpired row tells who is signed in, and so who may change the
 * credential. The credential's hash and role are two rows of app_settings that are written
 * together or not at all.
 */
#include "commands/auth.h"

#include <gtest/gtest.h>

#include "panel/gates_fixture.h"
#include "panel/local_credential.h"
#include "panel/keyring_session.h"
#include "panel/session_fixture.h"
#include "support/audit_rows.h"
#include "support/command_answer.h"
#include "support/fake_panel.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/fake_credential_store.h"

namespace quilm::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::exec_sql;
using testing::ok;
using testing::text_of;

using testing::audit_rows;
using testing::AuditRow;

class AuthCommandsTest : public testing::DatabaseTest {
 protected:
  std::optional<std::string> setting(std::string_view key) {
    auto guard = db::db_conn();
    auto value = guard->query_value<std::string>("SELECT value FROM app_settings WHERE key = ?1", key);
    if (!value) return std::nullopt;
    return *value;
  }

  Answer login_as(std::string username, std::string password) {
    return text_of(testing::block_on(login({std::move(username), std::move(password), std::nullopt})));
  }

  Answer set_credential(const std::string& username, const std::string& password,
                        std::optional<std::string> setup_key = std::nullopt) {
    return text_of(set_local_credential(username, password, setup_key));
  }

  // The order of these members matters: the scope takes the store and the URL override takes the
  // panel's address, so each source is declared, and thus built, before its user and destroyed
  // after it.
  std::shared_ptr<testing::FakeCredentialStore> store_ = std::make_shared<testing::FakeCredentialStore>();
  testing::StoreScope scope_{store_};
  testing::FakePanel panel_;
  testing::ScopedEnv url_{"VELMORACP_URL", panel_.url()};
  // Unset here so that a key in the developer's own environment cannot change the role a first
  // setup gives.
  testing::ScopedEnv setup_key_{"QUILM_SETUP_KEY", std::nullopt};
};

TEST_F(AuthCommandsTest, LoginWritesItsAuditRowOnSuccessOnly) {
  ASSERT_EQ(set_credential("ann", "pw"), ok("null"));
  // The replies are used up in order, one for each of the three logins below.
  panel_.script("POST", "/api/launcher/auth",
                {testing::PanelReply::json(401, ""), testing::PanelReply::json(200, R"({"id":"+12","username":"Ann"})"),
                 testing::PanelReply::json(503, "")});
  // The same name and password fit the local credential, so this shows that a refusal by the panel
  // is not passed on to the local check.
  EXPECT_EQ(login_as("ann", "pw"), err("Invalid username or password"));
  EXPECT_TRUE(audit_rows().empty());

  const Answer panel_user = login_as("ann", "pw");
  // The panel sent the id as "+12"; it is normalised to "12" here and in the audit row.
  EXPECT_EQ(panel_user, ok(R"({"id":"12","username":"Ann","role":"member","avatarUrl":null,"rank":null,)"
                           R"("vip":false,"donatorTier":null,"permissions":[],"serverRoles":{}})"));
  EXPECT_EQ(text_of(get_current_user()), panel_user);
  // The panel login made ann a plain member, which is not enough to replace the credential she set
  // up herself.
  EXPECT_EQ(set_credential("ann", "pw2"), err("Only the owner can modify the offline credential"));

  // Two sessions of one second have no fixed order: the panel's goes first.
  exec_sql("DELETE FROM user_sessions;");
  // The panel now answers 503, so the local credential signs her in, with the role it was set up
  // with.
  const Answer local_user = login_as("ann", "pw");
  ASSERT_TRUE(local_user) << local_user.error();
  EXPECT_EQ(text_of(get_current_user()), local_user);
  // Skips the seven characters {"id":" and takes the 36 of the id, which is new on each run and
  // cannot be written out as a constant.
  const std::string local_id = local_user->substr(7, 36);

  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"12", "login_velmoracp", std::nullopt, std::nullopt},
                                                 {local_id, "login_local", std::nullopt, "owner"}}));
}

TEST_F(AuthCommandsTest, CurrentUserOverTheNewestUnexpiredSession) {
  EXPECT_EQ(text_of(get_current_user()), ok("null"));
  testing::insert_session({.id = "a", .user_id = "old", .role = "admin", .created_at = 10});
  // Newer than "a" but already expired, so the older row is the current user.
  testing::insert_session({.id = "b", .user_id = "new", .role = "owner", .expires_in = -1, .created_at = 20});
  EXPECT_EQ(text_of(get_current_user()),
            ok(R"({"id":"old","username":"old-name","role":"admin","avatarUrl":null,"rank":null,"vip":false,)"
               R"("donatorTier":null,"permissions":[],"serverRoles":{}})"));
  // Unreadable permissions become an empty list without harming the other columns, and a vip value
  // other than 0, here 2, counts as true.
  exec_sql("UPDATE user_sessions SET permissions_json = 'not json', server_roles_json = '{\"s\":\"owner\"}', "
           "vip = 2 WHERE id = 'a';");
  EXPECT_EQ(text_of(get_current_user()),
            ok(R"({"id":"old","username":"old-name","role":"admin","avatarUrl":null,"rank":null,"vip":true,)"
               R"("donatorTier":null,"permissions":[],"serverRoles":{"s":"owner"}})"));
  // A negative rank, unlike bad permissions text, costs the whole row: the answer is null, not an
  // error.
  exec_sql("UPDATE user_sessions SET rank = -1 WHERE id = 'a';");
  EXPECT_EQ(text_of(get_current_user()), ok("null"));
  exec_sql("DELETE FROM user_sessions WHERE id = 'a';");
  EXPECT_EQ(text_of(get_current_user()), ok("null"));
}

TEST_F(AuthCommandsTest, HasLocalCredential) {
  EXPECT_EQ(text_of(has_local_credential()), ok("false"));
  // An empty password is accepted; only the user name has a length rule in these tests.
  ASSERT_EQ(set_credential("ann", ""), ok("null"));
  EXPECT_EQ(text_of(has_local_credential()), ok("true"));
  // With the table gone the lookup itself fails, and the command answers false instead of passing
  // the error on.
  exec_sql("DROP TABLE app_settings;");
  EXPECT_EQ(text_of(has_local_credential()), ok("false"));
}

TEST_F(AuthCommandsTest, FirstSetupRoleFromTheSetupKey) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> given;
    const char* role;
  };
  // With the variable unset or empty no key is asked for, and the first setup gives "owner"
  // whatever was passed. Once it is set, the given key must match exactly: other letter case, a
  // leading space or no key at all still stores the credential, but with the role "local".
  const Case cases[] = {
      {std::nullopt, "whatever", "owner"}, {"", std::nullopt, "owner"},     {"k3y", "k3y", "owner"},
      {"k3y", std::nullopt, "local"},      {"k3y", "K3Y", "local"},         {"k3y", " k3y", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // Makes every round a first setup; with a credential left over, the call would demand a
    // signed-in owner.
    exec_sql("DELETE FROM app_settings;");
    testing::ScopedEnv env("QUILM_SETUP_KEY", c.env);
    EXPECT_EQ(set_credential(" ann ", "pw", c.given), ok("null"));
    EXPECT_EQ(setting("launcher_local_role"), c.role);
    // The user name is hashed as given, white space included.
    EXPECT_TRUE(panel::verify_local_credential(*setting("launcher_credential_hash"), " ann ", "pw"));
  }
}

TEST_F(AuthCommandsTest, UserNameLengthsOfTheFirstSetup) {
  // 64 characters but 128 bytes. Its refusal shows that the limit of 64 counts bytes, although the
  // message speaks of characters.
  std::string two_byte;
  for (int i = 0; i < 64; ++i) two_byte += "\xC3\xA9";
  for (const std::string& name : {std::string(), std::string(65, 'a'), two_byte}) {
    EXPECT_EQ(set_credential(name, "pw"), err("Username must be 1-64 characters"));
  }
  // The refused names stored nothing, so the next call is still a first setup and needs no
  // session.
  EXPECT_EQ(text_of(has_local_credential()), ok("false"));
  EXPECT_EQ(set_credential(std::string(64, 'a'), "pw"), ok("null"));
}

TEST_F(AuthCommandsTest, ChangeRules) {
  testing::ScopedEnv env("QUILM_SETUP_KEY", "k3y");
  ASSERT_EQ(set_credential("ann", "pw", "k3y"), ok("null"));
  const std::string first_hash = *setting("launcher_credential_hash");

  // Nobody signed in: the setup key does not help.
  EXPECT_EQ(set_credential("bob", "pw", "k3y"), err("Not authenticated"));
  // An expired owner session counts as no session at all, hence the same error as before.
  testing::insert_session({.id = "old", .user_id = "u1", .role = "owner", .expires_in = -1});
  EXPECT_EQ(set_credential("bob", "pw"), err("Not authenticated"));
  testing::insert_session({.id = "s", .user_id = "u2", .role = "admin"});
  EXPECT_EQ(set_credential("bob", "pw"), err("Only the owner can modify the offline credential"));
  // Removes the admin's row so that the owner's is the only session left to decide.
  exec_sql("DELETE FROM user_sessions;");
  testing::insert_session({.id = "s", .user_id = "u3", .role = "owner"});
  EXPECT_EQ(set_credential(std::string(65, 'b'), "pw"), err("Username must be 1-64 characters"));
  // None of the refused changes above touched the stored hash.
  EXPECT_EQ(setting("launcher_credential_hash"), first_hash);

  // An owner's change keeps the role; a missing role row becomes "local".
  EXPECT_EQ(set_credential("bob", "pw2"), ok("null"));
  EXPECT_EQ(setting("launcher_local_role"), "owner");
  EXPECT_TRUE(panel::verify_local_credential(*setting("launcher_credential_hash"), "bob", "pw2"));
  exec_sql("DELETE FROM app_settings WHERE key = 'launcher_local_role';");
  EXPECT_EQ(set_credential("bob", "pw2"), ok("null"));
  EXPECT_EQ(setting("launcher_local_role"), "local");
}

TEST_F(AuthCommandsTest, FailedRoleWriteLeavesNeitherRow) {
  // Lets the hash row through and aborts only the role row, to show that the hash does not survive
  // alone. A hash without its role would make the next call a change that needs an owner, where
  // the retry below succeeds as a first setup.
  exec_sql(
      "CREATE TRIGGER refuse_role BEFORE INSERT ON app_settings WHEN NEW.key = 'launcher_local_role' "
      "BEGIN SELECT RAISE(ABORT, 'role write refused'); END;");
  EXPECT_EQ(set_credential("ann", "pw"), err("role write refused"));
  EXPECT_EQ(text_of(has_local_credential()), ok("false"));
  exec_sql("DROP TRIGGER refuse_role;");
  EXPECT_EQ(set_credential("ann", "pw"), ok("null"));
  EXPECT_EQ(setting("launcher_local_role"), "owner");
}

TEST_F(AuthCommandsTest, ExistenceLookupFailure) {
  // The setter must report a failed lookup. Taking it for "no credential yet", as
  // has_local_credential does, would open the first setup to anyone.
  exec_sql("DROP TABLE app_settings;");
  EXPECT_EQ(set_credential("ann", "pw"), err("no such table: app_settings"));
}

class LogoutKeyringTest : public testing::KeyringSessionTest {
 protected:
  Answer sign_out() { return text_of(testing::block_on(logout())); }
  std::size_t sign_out_requests() { return panel_.count("POST", "/api/launcher/logout"); }
};

// The token stored at sign-in goes out as the bearer header of one request with an empty body. The
// second sign-out finds no session and fails before it contacts the panel, so the count stays at
// 1.
TEST_F(LogoutKeyringTest, PanelSessionSendsItsTokenOnce) {
  sign_in_through_panel("tok-logout");
  panel_.reply("POST", "/api/launcher/logout", testing::PanelReply::json(200, "{}"));
  EXPECT_EQ(sign_out(), ok("null"));
  const auto seen = panel_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target(), "/api/launcher/logout");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-logout");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(session_rows(), 0);
  EXPECT_EQ(sign_out(), err("Not authenticated"));
  EXPECT_EQ(sign_out_requests(), 1u);
}

TEST_F(LogoutKeyringTest, AnswersOfThePanelAreDropped) {
  // The local sign-out does not depend on the panel's consent: an error status is ignored and the
  // session row is deleted all the same.
  for (int status : {401, 500}) {
    SCOPED_TRACE(status);
    sign_in_through_panel();
    panel_.reply("POST", "/api/launcher/logout", testing::PanelReply::json(status, R"({"error":"x"})"));
    EXPECT_EQ(sign_out(), ok("null"));
    // Still 1 in the second round, as requests of the round before no longer count.
    EXPECT_EQ(sign_out_requests(), 1u);
    EXPECT_EQ(session_rows(), 0);
  }
}

TEST_F(LogoutKeyringTest, SilentPanelEndsAfterFiveSeconds) {
  sign_in_through_panel();
  panel_.reply("POST", "/api/launcher/logout", testing::PanelReply::stall());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sign_out(), ok("null"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the time limit ended the wait, with 100 ms of slack for timers;
  // the upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  EXPECT_EQ(session_rows(), 0);
}

TEST_F(LogoutKeyringTest, NoTokenNoRequest) {
  for (const std::string name : {"local session", "lost session key", "refused base URL"}) {
    SCOPED_TRACE(name);
    // Both overrides start empty and are filled only after the sign-in, which needs the working
    // store and URL. Living inside the loop body, they last through the sign-out and are undone
    // before the next round.
    std::optional<testing::StoreScope> lost_key;
    std::optional<testing::ScopedEnv> refused_url;
    if (name == "local session") {
      sign_in_locally();
    } else {
      sign_in_through_panel();
      // The keyring's key out of reach: a store without it makes a fresh one, and the token does not open.
      if (name == "lost session key") lost_key.emplace(std::make_shared<testing::FakeCredentialStore>());
      if (name == "refused base URL") refused_url.emplace("VELMORACP_URL", "http://panel.example");
    }
    EXPECT_EQ(sign_out(), ok("null"));
    EXPECT_EQ(sign_out_requests(), 0u);
    EXPECT_EQ(session_rows(), 0);
  }
}

TEST_F(LogoutKeyringTest, EverySessionGoesOnlyExpiredOnesStay) {
  sign_in_through_panel();
  testing::insert_session({.id = "b", .user_id = "bob", .role = "admin"});
  testing::insert_session({.id = "c", .user_id = "cy", .role = "member", .expires_in = -10});
  // One live session is enough to clear the table, the expired row and other users' rows included.
  EXPECT_EQ(sign_out(), ok("null"));
  EXPECT_EQ(session_rows(), 0);

  testing::insert_session({.id = "d", .user_id = "dee", .role = "owner", .expires_in = -1});
  testing::insert_session({.id = "e", .user_id = "eve", .role = "owner", .expires_in = -100});
  // With expired rows alone nobody is signed in, so the command stops before deleting and both
  // rows stay. The request counted below is the one from the first sign-out.
  EXPECT_EQ(sign_out(), err("Not authenticated"));
  EXPECT_EQ(session_rows(), 2);
  EXPECT_EQ(sign_out_requests(), 1u);
}

TEST_F(LogoutKeyringTest, FailedDeleteIsTheDatabaseText) {
  sign_in_locally();
  // The abort text of the trigger comes back as the command's error, and the session survives.
  exec_sql("CREATE TRIGGER keep_sessions BEFORE DELETE ON user_sessions BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(sign_out(), err("kept"));
  EXPECT_EQ(session_rows(), 1);
}

}  // namespace
}  // namespace quilm::commands
