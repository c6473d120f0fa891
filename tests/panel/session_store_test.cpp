/*
 * Checks how a signed-in user becomes a user_sessions row, how that row is read back as the
 * current session, and how the panel token is sealed in it. Users go in through store_session; the
 * results are compared both as raw rows, through stored_rows, and through read_current_session and
 * session_access_token. Between the two steps, exec and age_sessions rewrite rows to reach states
 * such as expiry or damaged columns. These helpers take the shared database connection for the
 * length of their own scope.
 */
#include "panel/session_store.h"

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "panel/gates.h"
#include "panel/session_fixture.h"
#include "panel/token_vault.h"
#include "support/fake_credential_store.h"

namespace quilm::panel {
namespace {

using testing::SessionDbTest;

// Fills every optional field. The quotes in the name exercise JSON escaping, the repeated
// permission shows that duplicates and order survive, and the server roles are listed beta first
// although the expected output has alpha first.
SessionUser full_user() {
  SessionUser user;
  user.id = "42";
  user.username = "Ann \"the\" admin";
  user.role = "admin";
  user.avatar_url = "https://cdn.example/a.png";
  user.rank = 6;
  user.vip = true;
  user.donator_tier = "gold";
  user.permissions = {"server.launch", "mods.manage", "server.launch"};
  user.server_roles = {{"beta", "moderator"}, {"alpha", "owner"}};
  return user;
}

SessionUser bare_user(std::string id = "u-1") {
  SessionUser user;
  user.id = std::move(id);
  user.username = "local";
  user.role = "member";
  return user;
}

TEST(SessionUserJson, KeysInOrderAndNullsKept) {
  EXPECT_EQ(session_user_json(full_user()),
            R"({"id":"42","username":"Ann \"the\" admin","role":"admin","avatarUrl":"https://cdn.example/a.png",)"
            R"("rank":6,"vip":true,"donatorTier":"gold","permissions":["server.launch","mods.manage","server.launch"],)"
            R"("serverRoles":{"alpha":"owner","beta":"moderator"}})");
  EXPECT_EQ(session_user_json(bare_user()),
            R"({"id":"u-1","username":"local","role":"member","avatarUrl":null,"rank":null,"vip":false,)"
            R"("donatorTier":null,"permissions":[],"serverRoles":{}})");
}

// One user_sessions row as stored.
struct StoredRow {
  std::string id;
  std::string user_id;
  std::string username;
  std::string role;
  std::optional<std::string> access_token_enc;
  std::optional<std::string> refresh_token_enc;
  std::int64_t expires_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> rank;
  std::optional<std::int64_t> vip;
  std::optional<std::string> donator_tier;
  std::optional<std::string> permissions_json;
  std::optional<std::string> server_roles_json;
  std::optional<std::string> avatar_url;
};

// Returns the table oldest sign-in first, with ties ordered by user id. Expiry is not filtered, so
// a row that read_current_session ignores still shows up here.
std::vector<StoredRow> stored_rows() {
  auto guard = db::db_conn();
  auto statement = guard->prepare(
      "SELECT id, user_id, username, role, access_token_enc, refresh_token_enc, expires_at, created_at, rank, vip, "
      "donator_tier, permissions_json, server_roles_json, avatar_url FROM user_sessions ORDER BY created_at, user_id");
  EXPECT_TRUE(statement);
  auto rows = statement->query_all([](const db::Statement& s) -> db::Result<StoredRow> {
    StoredRow r;
    // The column numbers follow the SELECT list above, so a change to one needs the same change to
    // the other.
    r.id = *s.get<std::string>(0);
    r.user_id = *s.get<std::string>(1);
    r.username = *s.get<std::string>(2);
    r.role = *s.get<std::string>(3);
    r.access_token_enc = *s.get<std::optional<std::string>>(4);
    r.refresh_token_enc = *s.get<std::optional<std::string>>(5);
    r.expires_at = *s.get<std::int64_t>(6);
    r.created_at = *s.get<std::int64_t>(7);
    r.rank = *s.get<std::optional<std::int64_t>>(8);
    r.vip = *s.get<std::optional<std::int64_t>>(9);
    r.donator_tier = *s.get<std::optional<std::string>>(10);
    r.permissions_json = *s.get<std::optional<std::string>>(11);
    r.server_roles_json = *s.get<std::optional<std::string>>(12);
    r.avatar_url = *s.get<std::optional<std::string>>(13);
    return r;
  });
  EXPECT_TRUE(rows);
  std::vector<StoredRow> out;
  for (auto& row : *rows) out.push_back(std::move(*row));
  return out;
}

void exec(const std::string& sql) {
  auto guard = db::db_conn();
  auto done = guard->execute_batch(sql);
  // A failed ASSERT leaves just this helper: the failure is recorded, but the calling test carries
  // on with its next line.
  ASSERT_TRUE(done) << done.error().message;
}

// Moves every row of `user_id` `seconds` into the past, as if that sign-in had been earlier.
void age_sessions(const std::string& user_id, std::int64_t seconds) {
  auto guard = db::db_conn();
  // Both times move by the same amount, so the row keeps its 86400-second lifetime. Aging a new
  // row by 86400 puts expires_at back at the second it was stored.
  ASSERT_TRUE(guard->execute(
      "UPDATE user_sessions SET created_at = created_at - ?2, expires_at = expires_at - ?2 WHERE user_id = ?1",
      user_id, seconds));
}

class SessionStoreTest : public SessionDbTest {};

TEST_F(SessionStoreTest, StoredRowHoldsTheUserAndTheSealedToken) {
  // The store reads the clock itself, so created_at can't be known exactly; readings before and
  // after the call give its range.
  const std::int64_t before = db::unix_now();
  ASSERT_TRUE(store_session(full_user(), "panel-token"));
  const std::int64_t after = db::unix_now();

  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  const StoredRow& row = rows[0];
  // The row has a version 4 UUID of its own, separate from user id 42: the third group starts with
  // 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(row.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << row.id;
  EXPECT_EQ(row.user_id, "42");
  EXPECT_EQ(row.username, "Ann \"the\" admin");
  EXPECT_EQ(row.role, "admin");
  EXPECT_GE(row.created_at, before);
  EXPECT_LE(row.created_at, after);
  EXPECT_EQ(row.expires_at, row.created_at + 86400);
  EXPECT_EQ(row.rank, 6);
  EXPECT_EQ(row.vip, 1);
  EXPECT_EQ(row.donator_tier, "gold");
  EXPECT_EQ(row.permissions_json, R"(["server.launch","mods.manage","server.launch"])");
  EXPECT_EQ(row.server_roles_json, R"({"alpha":"owner","beta":"moderator"})");
  EXPECT_EQ(row.avatar_url, "https://cdn.example/a.png");
  EXPECT_EQ(row.refresh_token_enc, std::nullopt);

  ASSERT_TRUE(row.access_token_enc);
  // The plain token must not occur in the stored text, and decrypting that text with the session
  // key must give it back. Together they show that the column is sealed under the key session_key
  // returns.
  EXPECT_EQ(row.access_token_enc->find("panel-token"), std::string::npos);
  auto key = session_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(decrypt_token(*row.access_token_enc, key->bytes()), "panel-token");
  EXPECT_EQ(session_access_token(), "panel-token");
  EXPECT_EQ(read_current_session(), full_user());
}

TEST_F(SessionStoreTest, BareUserAndNoToken) {
  ASSERT_TRUE(store_session(bare_user(), std::nullopt));
  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].access_token_enc, std::nullopt);
  EXPECT_EQ(rows[0].rank, std::nullopt);
  EXPECT_EQ(rows[0].vip, 0);
  EXPECT_EQ(rows[0].donator_tier, std::nullopt);
  EXPECT_EQ(rows[0].permissions_json, "[]");
  EXPECT_EQ(rows[0].server_roles_json, "{}");
  EXPECT_EQ(rows[0].avatar_url, std::nullopt);
  EXPECT_EQ(store_->reads(), 0);  // no token: the credential store is not asked
  EXPECT_EQ(session_access_token(), std::nullopt);
  EXPECT_EQ(read_current_session(), bare_user());
}

TEST_F(SessionStoreTest, WithoutAUsableKeyTheSessionIsStoredWithoutToken) {
  // With the key unreadable the token can't be sealed, so it is dropped and the sign-in still
  // succeeds. Keeping it in plain text or failing the call would break this test.
  store_->set_read_error(platform::credential_no_access("locked"));
  ASSERT_TRUE(store_session(bare_user(), "panel-token"));
  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].access_token_enc, std::nullopt);
  EXPECT_EQ(read_current_session(), bare_user());
}

TEST_F(SessionStoreTest, OneRowPerUserIdAndTheNewestIsCurrent) {
  ASSERT_TRUE(store_session(bare_user("A"), "token-a"));
  const std::string first_id = stored_rows()[0].id;
  // Makes the first sign-in ten seconds older than the second. A single row with a different id
  // then shows that the old row was replaced and not updated in place.
  age_sessions("A", 10);
  ASSERT_TRUE(store_session(bare_user("A"), "token-a2"));
  auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].id, first_id);
  EXPECT_EQ(session_access_token(), "token-a2");

  age_sessions("A", 10);
  ASSERT_TRUE(store_session(bare_user("B"), "token-b"));
  rows = stored_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].user_id, "A");
  EXPECT_EQ(rows[1].user_id, "B");
  EXPECT_EQ(read_current_session()->id, "B");
  EXPECT_EQ(session_access_token(), "token-b");

  // An expired row of the same id goes too.
  age_sessions("B", 100000);
  // B was aged by 100000 seconds, beyond its 86400-second lifetime, so A is current again. The
  // next sign-in of B replaces the expired row, which keeps the count at two.
  EXPECT_EQ(read_current_session()->id, "A");
  ASSERT_TRUE(store_session(bare_user("B"), std::nullopt));
  EXPECT_EQ(stored_rows().size(), 2u);
  EXPECT_EQ(read_current_session()->id, "B");
}

// Sign-ins within one second: for every reader the later one is current, whichever user it is.
TEST_F(SessionStoreTest, OfTwoSignInsInOneSecondTheLaterIsCurrent) {
  // Both orders are run because a tie broken by user id would pass one of them and fail the other.
  for (const auto& [first, second] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
    ASSERT_TRUE(store_session(bare_user(first), std::string("token-") + first));
    ASSERT_TRUE(store_session(bare_user(second), std::string("token-") + second));
    // One statement gives both rows the same created_at, so the readers must settle the tie by
    // something other than the time.
    exec("UPDATE user_sessions SET created_at = strftime('%s','now'), expires_at = strftime('%s','now') + 86400");
    EXPECT_EQ(read_current_session()->id, second);
    EXPECT_EQ(session_access_token(), std::string("token-") + second);
    EXPECT_EQ(current_user_id(), second);
  }
}

TEST_F(SessionStoreTest, AFailedInsertReportsTheDatabaseText) {
  exec("DROP TABLE user_sessions");
  auto stored = store_session(bare_user(), std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "no such table: user_sessions");
  EXPECT_EQ(session_access_token(), std::nullopt);
  EXPECT_EQ(read_current_session(), std::nullopt);
}

TEST_F(SessionStoreTest, TokenReadGivesNothingRatherThanAnError) {
  EXPECT_EQ(session_access_token(), std::nullopt);  // no session
  ASSERT_TRUE(store_session(bare_user(), "panel-token"));
  ASSERT_EQ(session_access_token(), "panel-token");

  {
    // The key went: a new one is made, and the token sealed under the old one does not open.
    auto fresh = std::make_shared<testing::FakeCredentialStore>();
    testing::StoreScope scope(fresh);
    EXPECT_EQ(session_access_token(), std::nullopt);
    // The read itself created and saved a key, though there was nothing that key could open.
    EXPECT_EQ(fresh->writes(), 1);
    EXPECT_EQ(fresh->stored(kSessionKeyService, kSessionKeyAccount)->size(), 44u);
  }

  // A forged text, and an expired session.
  ASSERT_TRUE(store_session(bare_user(), "panel-token"));
  ASSERT_EQ(session_access_token(), "panel-token");
  exec("UPDATE user_sessions SET access_token_enc = 'QR=='");
  EXPECT_EQ(session_access_token(), std::nullopt);
  ASSERT_TRUE(store_session(bare_user(), "panel-token"));
  // After this shift expires_at equals the second of storing. A session whose end is the current
  // second already counts as expired.
  age_sessions(bare_user().id, 86400);
  EXPECT_EQ(session_access_token(), std::nullopt);
}

// A credential store that tells whether the database lock was free when it was read.
class LockProbeStore : public testing::FakeCredentialStore {
 public:
  std::vector<bool> lock_free;

 protected:
  std::expected<std::optional<std::string>, platform::CredentialError> read_secret(
      std::string_view service, std::string_view account) override {
    // Another thread takes the lock; if this thread held it, that would not finish in time.
    auto taken = std::make_shared<std::promise<void>>();
    auto done = taken->get_future();
    // The thread keeps its own share of the promise and is detached: if the calling thread held
    // the lock, joining would never return, and a late thread can still set the promise after this
    // call has ended.
    std::thread([taken] {
      auto guard = db::db_conn();
      taken->set_value();
    }).detach();
    lock_free.push_back(done.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
    return FakeCredentialStore::read_secret(service, account);
  }
};

TEST_F(SessionStoreTest, TheCredentialStoreIsAskedWithTheDatabaseLockFree) {
  auto probe = std::make_shared<LockProbeStore>();
  testing::StoreScope scope(probe);
  ASSERT_TRUE(store_session(bare_user(), "panel-token"));
  EXPECT_EQ(session_access_token(), "panel-token");
  // Two reads are expected, one to seal the token in store_session and one to open it in
  // session_access_token.
  EXPECT_EQ(probe->lock_free, (std::vector<bool>{true, true}));
}

TEST_F(SessionStoreTest, RowsReadBack) {
  // Each case stores the full user, changes its row, then reads it back.
  struct Case {
    const char* set;
    std::optional<std::string> expected;  // the JSON of the user read back, or none
  };
  const std::string full = session_user_json(full_user());
  // Swaps the first occurrence of `from` in a copy of the text. It must be present, since replace
  // throws out_of_range for the position find returns on a miss.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Unusable JSON in the two collection columns gives an empty collection, and a nonzero vip reads
  // as true. Numbers have limits: rank must fit an unsigned 32-bit value, so 4294967295 is read
  // and 4294967296 makes the whole row unreadable, and vip fails at 2147483648. A blob in a text
  // column also gives no user, even X'5b5d', whose bytes spell a valid empty list.
  const Case cases[] = {
      {"permissions_json = 'not json'", with(full, R"(["server.launch","mods.manage","server.launch"])", "[]")},
      {"permissions_json = '[1]'", with(full, R"(["server.launch","mods.manage","server.launch"])", "[]")},
      {"permissions_json = NULL", with(full, R"(["server.launch","mods.manage","server.launch"])", "[]")},
      {"server_roles_json = '{\"a\":1}'", with(full, R"({"alpha":"owner","beta":"moderator"})", "{}")},
      {"server_roles_json = '[]'", with(full, R"({"alpha":"owner","beta":"moderator"})", "{}")},
      {"vip = 2", full},
      {"vip = -1", full},
      {"vip = 0", with(full, R"("vip":true)", R"("vip":false)")},
      {"vip = NULL", with(full, R"("vip":true)", R"("vip":false)")},
      {"rank = NULL", with(full, R"("rank":6)", R"("rank":null)")},
      {"rank = 4294967295", with(full, R"("rank":6)", R"("rank":4294967295)")},
      {"rank = '12'", with(full, R"("rank":6)", R"("rank":12)")},  // integer affinity stores the number
      {"donator_tier = NULL, avatar_url = NULL",
       with(with(full, R"("donatorTier":"gold")", R"("donatorTier":null)"), R"("avatarUrl":"https://cdn.example/a.png")",
            R"("avatarUrl":null)")},
      // Unreadable rows: no user at all.
      {"role = X'00'", std::nullopt},
      {"username = X'6e'", std::nullopt},
      {"rank = 4294967296", std::nullopt},
      {"rank = -1", std::nullopt},
      {"rank = 'high'", std::nullopt},
      {"vip = 2147483648", std::nullopt},
      {"vip = 1.5", std::nullopt},
      {"vip = 'yes'", std::nullopt},
      {"donator_tier = X'00'", std::nullopt},
      {"avatar_url = X'00'", std::nullopt},
      {"permissions_json = X'5b5d'", std::nullopt},
      {"user_id = X'ff'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // Leaves the changed row as the sole candidate, so a case that expects no user can't fall back
    // to an earlier session.
    exec("DELETE FROM user_sessions");
    ASSERT_TRUE(store_session(full_user(), std::nullopt));
    exec(std::string("UPDATE user_sessions SET ") + c.set);
    const auto user = read_current_session();
    if (c.expected) {
      ASSERT_TRUE(user);
      EXPECT_EQ(session_user_json(*user), *c.expected);
    } else {
      EXPECT_EQ(user, std::nullopt);
    }
  }
}

TEST_F(SessionStoreTest, ExpiredSessionsAreNotCurrent) {
  ASSERT_TRUE(store_session(bare_user("older"), std::nullopt));
  age_sessions("older", 100);
  // The other row is 100 seconds older, so this one is current until its expiry is set to 0; then
  // the older one, still within its day, takes over.
  ASSERT_TRUE(store_session(bare_user("newer"), std::nullopt));
  EXPECT_EQ(read_current_session()->id, "newer");
  exec("UPDATE user_sessions SET expires_at = 0 WHERE user_id = 'newer'");
  EXPECT_EQ(read_current_session()->id, "older");
  exec("UPDATE user_sessions SET expires_at = 0");
  EXPECT_EQ(read_current_session(), std::nullopt);
  // Reading skips expired rows without deleting them.
  EXPECT_EQ(stored_rows().size(), 2u);
}

TEST_F(SessionStoreTest, ClearAuthAttemptsDeletesExactlyThatName) {
  // Two of the names differ from ann just by case or a trailing space, and attempt_at fixes the
  // order in which the survivors are listed.
  exec("INSERT INTO auth_attempts (username, attempt_at, success) VALUES ('ann', 1, 0), ('ann', 2, 0), "
       "('Ann', 3, 0), ('ann ', 4, 0), ('bob', 5, 0)");
  clear_auth_attempts("ann");
  auto guard = db::db_conn();
  auto left = guard->prepare("SELECT username FROM auth_attempts ORDER BY attempt_at");
  ASSERT_TRUE(left);
  auto names = left->query_all([](const db::Statement& s) { return s.get<std::string>(0); });
  ASSERT_TRUE(names);
  std::vector<std::string> out;
  for (auto& n : *names) out.push_back(*n);
  EXPECT_EQ(out, (std::vector<std::string>{"Ann", "ann ", "bob"}));
}

}  // namespace
}  // namespace quilm::panel
