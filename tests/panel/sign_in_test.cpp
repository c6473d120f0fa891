/*
 * Runs login from the typed input to the stored session, against a fake panel over HTTP and a
 * fresh database. An admitted attempt leaves a row in auth_attempts, the panel's reply then
 * decides between refusal, a panel session and the locally stored credential, and a success
 * removes the rows for that name. Tests script the panel with answer, prepare the local credential
 * with set_local, and pass a fixed clock so that the attempt window is exact. The last group adds
 * rows with chosen times and calls admission directly to find the limits of the lock-out.
 */
#include "panel/sign_in.h"

#include <chrono>

#include <gtest/gtest.h>
#include <sodium.h>

#include "panel/gates_fixture.h"
#include "panel/auth_response.h"
#include "panel/local_credential.h"
#include "panel/session_fixture.h"
#include "support/fake_panel.h"
#include "support/https_server.h"
#include "support/scoped_env.h"

namespace quilm::panel {
namespace {

using testing::FakePanel;
using testing::PanelReply;

constexpr std::string_view kAuthPath = "/api/launcher/auth";
// Fixed time handed to login for counting attempts. store_session takes no time argument and uses
// the real clock, so sessions made in these tests are still current when read back.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kNoLocal =
    "Cannot authenticate: VelmoraCP is offline and no local credential configured. Use set_local_credential to "
    "set one.";

// What a sign-in ended in: the session user as the page sees it, or the error text.
using Outcome = std::expected<std::string, std::string>;

class SignInTest : public testing::SessionDbTest {
 protected:
  std::expected<SignedIn, std::string> sign_in(LoginInput input, UnixClock clock = [] { return kNow; }) {
    return testing::block_on(login(std::move(input), std::move(clock)));
  }

  Outcome outcome(LoginInput input) {
    auto signed_in = sign_in(std::move(input));
    if (!signed_in) return std::unexpected(signed_in.error());
    return session_user_json(signed_in->user);
  }

  void answer(PanelReply reply) { panel_.reply("POST", std::string(kAuthPath), std::move(reply)); }

  // Storing a credential requires a role, so the case without a role row is reached by storing
  // local and then deleting the row.
  void set_local(std::string_view username, std::string_view password, std::optional<std::string> role) {
    ASSERT_TRUE(store_local_credential(*hash_local_credential(username, password), role.value_or("local")));
    if (!role) testing::exec_sql("DELETE FROM app_settings WHERE key = 'launcher_local_role';");
  }

  std::int64_t attempt_rows(std::string_view username) {
    auto guard = db::db_conn();
    return *guard->query_value<std::int64_t>("SELECT COUNT(*) FROM auth_attempts WHERE username = ?1", username);
  }

  FakePanel panel_;
  // Must be declared after panel_, whose address it reads when constructed. Members are destroyed
  // in reverse, so this one is released before the panel stops.
  testing::ScopedEnv url_{"VELMORACP_URL", panel_.url()};
};

LoginInput ann(std::string password = "pw", std::optional<std::string> code = std::nullopt) {
  return {"ann", std::move(password), std::move(code)};
}

TEST_F(SignInTest, PanelRequestBodyAndHeaders) {
  struct Case {
    std::optional<std::string> code;
    std::string body;
  };
  // The code is trimmed at both ends, inner spaces are kept, and a blank one is left out of the
  // body. The trimming covers the three-byte ideographic space too. Its literal is split in two
  // because the hex escape would otherwise take the digits 12 as part of itself.
  const Case cases[] = {
      {std::nullopt, R"({"email":"ann","password":"p\"w"})"},
      {"", R"({"email":"ann","password":"p\"w"})"},
      {"   ", R"({"email":"ann","password":"p\"w"})"},
      {" 123456 ", R"({"email":"ann","password":"p\"w","code":"123456"})"},
      {"\xE3\x80\x80" "12 34\t", R"({"email":"ann","password":"p\"w","code":"12 34"})"},
  };
  // The one reply serves all the requests below. The five cases just fit the attempt limit; a
  // sixth would need auth_attempts cleared first.
  answer(PanelReply::json(401, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    panel_.clear_requests();
    EXPECT_EQ(outcome(ann("p\"w", c.code)), Outcome(std::unexpected("Invalid username or password")));
    const auto seen = panel_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target(), kAuthPath);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  }
}

TEST_F(SignInTest, PanelStatusesWithoutLocalCredential) {
  struct Case {
    const char* name;
    PanelReply reply;
    std::string error;
  };
  // For a 403 the order is: an error that is a text wins, even when empty and even beside
  // two_factor_required; then two_factor_required, if it is the boolean true; otherwise the
  // suspended message. Server errors and a dropped connection move on to the local credential, and
  // kNoLocal is what that gives when none is set. A redirect without a target counts as a refusal.
  const Case cases[] = {
      {"401", PanelReply::json(401, R"({"error":"nope"})"), "Invalid username or password"},
      {"404", PanelReply::text(404, "<html>"), "Invalid username or password"},
      {"400", PanelReply::json(400, "{}"), "Invalid username or password"},
      {"302 without a target", PanelReply::json(302, ""), "Invalid username or password"},
      {"403 error text", PanelReply::json(403, R"({"error":"Account banned","two_factor_required":true})"),
       "Account banned"},
      {"403 empty error text", PanelReply::json(403, R"({"error":""})"), ""},
      {"403 error not a text", PanelReply::json(403, R"({"error":5,"two_factor_required":true})"),
       "Two-factor authentication code required."},
      {"403 two-factor", PanelReply::json(403, R"({"two_factor_required":true})"),
       "Two-factor authentication code required."},
      {"403 two-factor as a text", PanelReply::json(403, R"({"two_factor_required":"true"})"), "Account suspended."},
      {"403 empty body", PanelReply::json(403, ""), "Account suspended."},
      {"403 not JSON", PanelReply::text(403, "Forbidden"), "Account suspended."},
      {"403 an array", PanelReply::json(403, R"([{"error":"x"}])"), "Account suspended."},
      {"429", PanelReply::json(429, R"({"error":"slow down"})"), "Too many login attempts. Try again in a minute."},
      {"500", PanelReply::json(500, "{}"), kNoLocal},
      {"503", PanelReply::text(503, "down"), kNoLocal},
      {"connection closed", PanelReply::close(), kNoLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failing case leaves one attempt. Without this reset the sixth case would get the
    // lock-out message instead of its own.
    testing::exec_sql("DELETE FROM auth_attempts;");
    answer(c.reply);
    EXPECT_EQ(outcome(ann()), Outcome(std::unexpected(c.error)));
    EXPECT_EQ(attempt_rows("ann"), 1) << "a failed attempt stays counted";
  }
}

TEST_F(SignInTest, FallbackToLocalCredential) {
  set_local("ann", "pw", "owner");
  struct Case {
    const char* name;
    PanelReply reply;
  };
  const Case cases[] = {
      {"500", PanelReply::json(500, "{}")},
      {"503", PanelReply::text(503, "down")},
      {"connection closed", PanelReply::close()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto signed_in = sign_in(ann("pw", "123456"));
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->path, SignInPath::local_credential);
    EXPECT_EQ(signed_in->user.role, "owner");
    EXPECT_EQ(attempt_rows("ann"), 0) << "success clears the attempts";
    // Leaves one failed attempt behind, which the next case's success clears; that keeps the loop
    // below the limit.
    EXPECT_EQ(sign_in(ann("wrong")).error(), kInvalidCredentials);
  }
}

TEST_F(SignInTest, UnreachablePanelsGoToTheLocalCredential) {
  set_local("ann", "pw", "local");
  // A port nothing listens on.
  std::string refused;
  {
    FakePanel gone;
    refused = gone.url();
  }
  // A refused connection, an empty base, a scheme other than HTTP and a forbidden redirect all
  // count as an unreachable panel. A plain http address on a remote host doesn't:
  // RefusedBaseUrlCountsAsAnAttempt expects an error for it.
  for (const std::string& base : {refused, std::string(""), std::string("ftp://127.0.0.1:1"),
                                  panel_.url("/moved")}) {
    SCOPED_TRACE(base);
    // A redirect off the panel's rule is refused before any status.
    panel_.reply("POST", "/moved/api/launcher/auth", PanelReply::redirect(307, "http://evil.example/api"));
    testing::ScopedEnv env("VELMORACP_URL", base);
    auto signed_in = sign_in(ann());
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->path, SignInPath::local_credential);
  }
}

TEST_F(SignInTest, SilentPanelFallsBackAfterFiveSeconds) {
  set_local("ann", "pw", "local");
  answer(PanelReply::stall());
  const auto start = std::chrono::steady_clock::now();
  auto signed_in = sign_in(ann());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->path, SignInPath::local_credential);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
}

TEST_F(SignInTest, StalledReplyBodyIsUnreadable) {
  set_local("ann", "pw", "local");
  // The 200 status has arrived, so the panel counts as reachable. A body that never completes is
  // then treated like an unreadable one, and the matching local credential does not rescue the
  // sign-in.
  answer(PanelReply::stall_body(200, R"({"id":1,)"));
  EXPECT_EQ(outcome(ann()), Outcome(std::unexpected("Invalid username or password")));
}

TEST_F(SignInTest, RefusedBaseUrlCountsAsAnAttempt) {
  set_local("ann", "pw", "owner");
  // A stored credential that would match does not hide the address error. The attempt is counted
  // all the same, so a bad address uses up attempts like a wrong password.
  testing::ScopedEnv env("VELMORACP_URL", "http://panel.example");
  EXPECT_EQ(outcome(ann()),
            Outcome(std::unexpected("VELMORACP_URL must use HTTPS for non-local hosts (got: http://panel.example)")));
  EXPECT_EQ(attempt_rows("ann"), 1);
}

TEST_F(SignInTest, PanelAccountBecomesTheSession) {
  // Shows how a reply is normalised: id +007 becomes 7, the permission root and the server role
  // king are dropped, repeats of a known permission stay, and the extra key is ignored. The user
  // name comes from the reply, not from the typed e-mail. The reply has no role; with rank 6 the
  // session gets admin.
  answer(PanelReply::json(200, R"({"id":"+007","username":"Ann P","rank":6,"vip":true,"donator_tier":"gold",
      "avatar_url":"http://127.0.0.1:8080/a.png","permissions":["mods.manage","root","mods.manage"],
      "server_roles":{"alpha":"moderator","beta":"king"},"access_token":"tok-1","extra":{"x":[1,2]}})"));
  auto signed_in = sign_in({"ann@example.org", "pw", std::nullopt});
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->path, SignInPath::panel);
  const std::string expected =
      R"({"id":"7","username":"Ann P","role":"admin","avatarUrl":"http://127.0.0.1:8080/a.png","rank":6,)"
      R"("vip":true,"donatorTier":"gold","permissions":["mods.manage","mods.manage"],)"
      R"("serverRoles":{"alpha":"moderator"}})";
  EXPECT_EQ(session_user_json(signed_in->user), expected);
  const auto current = read_current_session();
  ASSERT_TRUE(current);
  EXPECT_EQ(session_user_json(*current), expected);
  EXPECT_EQ(session_access_token(), "tok-1");
}

TEST_F(SignInTest, ReplyWithoutTokenStoresNone) {
  answer(PanelReply::json(201, R"({"id":3,"username":"x","access_token":null})"));
  ASSERT_TRUE(sign_in(ann()));
  EXPECT_TRUE(read_current_session());
  EXPECT_EQ(session_access_token(), std::nullopt);
}

TEST_F(SignInTest, UnreadableRepliesAreInvalidCredentials) {
  // Bad ids (negative, fractional, trailing letters, a bare sign), a repeated key, null
  // permissions, text after the object, a missing name and an empty body each refuse the whole
  // reply. The message is not kNoLocal, so these replies don't lead to the local credential.
  const char* bodies[] = {
      R"({"id":-1,"username":"x"})",
      R"({"id":1.5,"username":"x"})",
      R"({"id":"7a","username":"x"})",
      R"({"id":"+","username":"x"})",
      R"({"id":1,"username":"x","username":"y"})",
      R"({"id":1,"username":"x","permissions":null})",
      R"({"id":1,"username":"x"} x)",
      R"({"id":1})",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    testing::exec_sql("DELETE FROM auth_attempts;");
    answer(PanelReply::json(200, body));
    EXPECT_EQ(outcome(ann()), Outcome(std::unexpected("Invalid username or password")));
  }
  EXPECT_FALSE(read_current_session());
}

TEST_F(SignInTest, StoreFailureIsTheDatabaseText) {
  // The trigger aborts just the session insert, so the panel has already accepted the user when
  // storage fails. The attempt row that remains shows that a sign-in counts as successful once its
  // session is stored, not before.
  testing::exec_sql(
      "CREATE TRIGGER refuse_session BEFORE INSERT ON user_sessions BEGIN SELECT RAISE(ABORT, 'no sessions'); END;");
  answer(PanelReply::json(200, R"({"id":1,"username":"x"})"));
  EXPECT_EQ(outcome(ann()), Outcome(std::unexpected("no sessions")));
  EXPECT_EQ(attempt_rows("ann"), 1);
}

TEST_F(SignInTest, LocalAccountByStoredRole) {
  answer(PanelReply::json(503, ""));
  const std::string all = R"(["server.launch","server.stop","server.restart","server.install","rcon.access",)"
                          R"("mods.manage","mods.download","dashboard.view","settings.manage"])";
  struct Case {
    std::optional<std::string> role;  // none: no role row
    std::string rest;                 // what follows the id
  };
  const Case cases[] = {
      {"owner", R"("username":"ann","role":"owner","avatarUrl":null,"rank":10,"vip":true,"donatorTier":"owner",)"
                R"("permissions":)" + all + R"(,"serverRoles":{}})"},
      {"local", R"("username":"ann","role":"local","avatarUrl":null,"rank":0,"vip":false,"donatorTier":null,)"
                R"("permissions":["server.launch","dashboard.view"],"serverRoles":{}})"},
      {std::nullopt, R"("username":"ann","role":"local","avatarUrl":null,"rank":0,"vip":false,"donatorTier":null,)"
                     R"("permissions":["server.launch","dashboard.view"],"serverRoles":{}})"},
  };
  std::string previous_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role.value_or("(no row)"));
    set_local("ann", "pw", c.role);
    const auto json = outcome(ann());
    ASSERT_TRUE(json) << json.error();
    // {"id":"<36-character UUID>", then the rest.
    ASSERT_EQ(json->substr(0, 7), R"({"id":")");
    // The opening {"id":" takes 7 characters and the UUID 36, so the rest starts at 43 with the
    // closing quote of the id.
    const std::string id = json->substr(7, 36);
    EXPECT_EQ(json->substr(43), "\"," + c.rest);
    EXPECT_NE(id, previous_id) << "a fresh id at every local sign-in";
    previous_id = id;
  }
}

TEST_F(SignInTest, LegacySha256CredentialSignsIn) {
  answer(PanelReply::json(500, ""));
  // The SHA-256 of "ann:pw" in lower-case hex.
  unsigned char raw[32];
  const std::string text = "ann:pw";
  crypto_hash_sha256(raw, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  // Written straight into the settings without a role row, so the role falls back to local.
  testing::exec_sql(std::string("INSERT INTO app_settings (key, value) VALUES ('launcher_credential_hash', '") + hex +
                    "')");
  auto signed_in = sign_in(ann());
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->user.role, "local");
}

TEST_F(SignInTest, UserNameLengths) {
  answer(PanelReply::json(401, ""));
  // 64 two-byte characters make 128 bytes. Their refusal shows that the limit of 64 counts bytes,
  // not characters.
  std::string two_byte;
  for (int i = 0; i < 64; ++i) two_byte += "\xC3\xA9";
  struct Case {
    std::string username;
    bool accepted;
  };
  const Case cases[] = {
      {"", false}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {two_byte, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username.size());
    const auto result = outcome({c.username, "pw", std::nullopt});
    EXPECT_EQ(result.error(), c.accepted ? "Invalid username or password" : "Invalid username");
    // A name of the wrong length is refused early: no attempt is counted and, by the total of one
    // request below, the panel isn't asked.
    EXPECT_EQ(attempt_rows(c.username), c.accepted ? 1 : 0);
  }
  EXPECT_EQ(panel_.count("POST", kAuthPath), 1u);
}

class LockOutTest : public SignInTest {
 protected:
  void add_attempt(std::string_view username, std::int64_t at) {
    auto guard = db::db_conn();
    ASSERT_TRUE(guard->execute("INSERT INTO auth_attempts (username, attempt_at, success) VALUES (?1, ?2, 0)",
                               username, at));
  }
  std::expected<void, std::string> admit(std::string_view username) { return admit_sign_in_attempt(username, kNow); }
  const std::expected<void, std::string> refused_{std::unexpected("Too many failed attempts. Try again in 15m.")};
};

TEST_F(LockOutTest, WindowEdges) {
  // The window is 900 seconds: rows 899 seconds old count, one exactly 900 old does not. The first
  // call finds four and adds a fifth, the second finds five and is refused, which leaves 4 + 1 + 1
  // = 6 rows.
  for (int i = 0; i < 4; ++i) add_attempt("ann", kNow - 899);
  add_attempt("ann", kNow - 900);  // outside the window
  EXPECT_TRUE(admit("ann"));       // four counted: admitted, a fifth row added
  EXPECT_EQ(admit("ann"), refused_);
  EXPECT_EQ(attempt_rows("ann"), 6) << "a refused attempt adds no row";
}

TEST_F(LockOutTest, NamesCountedExactly) {
  for (int i = 0; i < 5; ++i) add_attempt("ann", kNow);
  EXPECT_EQ(admit("ann"), refused_);
  for (const char* other : {"Ann", "ann ", " ann", "ANN"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(admit(other));
  }
}

TEST_F(LockOutTest, PruningOfEveryName) {
  // Rows are kept for 1800 seconds, twice the counting window. Admitting ann also prunes the rows
  // of other names: bob's at 1801 goes, the one at exactly 1800 stays.
  add_attempt("bob", kNow - 1801);
  add_attempt("bob", kNow - 1800);
  add_attempt("cy", kNow - 5000);
  EXPECT_TRUE(admit("ann"));
  EXPECT_EQ(attempt_rows("bob"), 1);
  EXPECT_EQ(attempt_rows("cy"), 0);
  EXPECT_EQ(attempt_rows("ann"), 1);
}

TEST_F(LockOutTest, SixthAttemptRefusedEvenWithRightPasswordOffline) {
  set_local("ann", "pw", "owner");
  answer(PanelReply::json(503, ""));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in(ann("wrong")).error(), kInvalidCredentials);
  // The five failures fill the limit, so even the right password is turned away. With the clock
  // 900 seconds on, those rows lie on the window's edge and no longer count.
  EXPECT_EQ(sign_in(ann("pw")).error(), "Too many failed attempts. Try again in 15m.");
  // The window slides with the clock.
  EXPECT_TRUE(sign_in(ann("pw"), [] { return kNow + 900; }));
}

TEST_F(LockOutTest, SuccessBeforeTheFifthFailureResets) {
  set_local("ann", "pw", "owner");
  answer(PanelReply::json(503, ""));
  // Four failures and the following sign-in make five rows. If the success did not clear them, the
  // next attempt would already be refused.
  for (int i = 0; i < 4; ++i) (void)sign_in(ann("wrong"));
  ASSERT_TRUE(sign_in(ann("pw")));
  EXPECT_EQ(attempt_rows("ann"), 0);
  for (int i = 0; i < 4; ++i) (void)sign_in(ann("wrong"));
  EXPECT_TRUE(sign_in(ann("pw")));
}

}  // namespace
}  // namespace quilm::panel
