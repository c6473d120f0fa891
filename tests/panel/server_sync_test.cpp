/*
 * Covers the path from the panel's server list to the registry: the body is parsed, its rows are
 * written to the cache table in one transaction, and their values are then laid over the registry.
 * The parser is tested on its own; the other tests run a whole sync against a fake panel and
 * compare the requests it saw, the cached rows and the registry. Expected registries start as a
 * copy taken before the sync and are then edited, so fields that should not change are checked as
 * well.
 */
#include "panel/server_sync.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "db/database.h"
#include "panel/connect_link_cases.h"
#include "panel/gates_fixture.h"
#include "panel/local_credential.h"
#include "panel/session_fixture.h"
#include "panel/sign_in.h"
#include "server/registry.h"
#include "support/fake_panel.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_registry.h"

namespace quilm::panel {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;
using testing::PanelReply;

constexpr std::string_view kServersPath = "/api/launcher/servers";
constexpr std::string_view kAuthPath = "/api/launcher/auth";

using ReadResult = std::expected<std::vector<VelmoraServerEntry>, std::string>;
using SyncResult = std::expected<std::uint32_t, std::string>;

// ---- Reading the list -----------------------------------------------------------------------------

TEST(ServerListReading, FormsAndRefusals) {
  // The values stand in the order of the array form, so the object and the array case can share
  // this one expectation.
  VelmoraServerEntry full{"alpha",        "a.example.org", 25565, 25575, "minecraft://a.example.org:25565",
                          "ssh.example.org", 2222,         "steam"};
  // All but the id is absent. Explicit nulls and missing keys both have to compare equal to this.
  VelmoraServerEntry bare{"beta"};
  struct Case {
    std::string label;
    std::string body;
    ReadResult expected;
  };
  // An entry is an object or an array of exactly eight values. Seven are reported as a wrong
  // length, while with nine the parser stops after the eighth and calls the rest trailing. Ports
  // have to fit 16 bits: 0 and 65535 are real values, -1 and 70000 are errors. One bad entry fails
  // the whole list, even between valid ones, so the caller never gets part of a list.
  const Case cases[] = {
      {"object form",
       R"([{"id":"alpha","host":"a.example.org","game_port":25565,"rcon_port":25575,)"
       R"("connect_url":"minecraft://a.example.org:25565","ssh_host":"ssh.example.org","ssh_port":2222,)"
       R"("ssh_user":"steam"}])",
       std::vector{full}},
      {"array form of eight values",
       R"([["alpha","a.example.org",25565,25575,"minecraft://a.example.org:25565","ssh.example.org",2222,"steam"]])",
       std::vector{full}},
      {"nulls and absent keys", R"( [{"id":"beta","host":null,"ssh_port":null}, ["beta",null,null,null,null,null,null,null]] )",
       std::vector{bare, bare}},
      {"unknown keys ignored", R"([{"id":"beta","name":"Beta","extra":{"id":5,"deep":[1,{"x":null}]}}])",
       std::vector{bare}},
      {"ports at the ends", R"([{"id":"beta","game_port":0,"ssh_port":65535}])",
       std::vector{VelmoraServerEntry{"beta", {}, 0, {}, {}, {}, 65535, {}}}},
      {"empty list", "[]", std::vector<VelmoraServerEntry>{}},
      {"seven elements", R"([["alpha",null,null,null,null,null,null]])",
       std::unexpected("invalid length 7, expected struct VelmoraServerEntry with 8 elements")},
      {"nine elements", R"([["alpha",null,null,null,null,null,null,null,null]])",
       std::unexpected("trailing characters")},
      {"duplicate key", R"([{"id":"alpha","host":"a","host":"b"}])", std::unexpected("duplicate field `host`")},
      {"id missing", R"([{"id":"alpha"},{"host":"b.example.org"}])", std::unexpected("missing field `id`")},
      {"id a number", R"([{"id":5}])", std::unexpected("invalid type: integer `5`, expected a string")},
      {"port -1", R"([{"id":"a","game_port":-1}])", std::unexpected("invalid value: integer `-1`, expected u16")},
      {"port 70000 among valid entries", R"([{"id":"a"},{"id":"b","ssh_port":70000},{"id":"c"}])",
       std::unexpected("invalid value: integer `70000`, expected u16")},
      {"port 1.5", R"([{"id":"a","rcon_port":1.5}])",
       std::unexpected("invalid type: floating point `1.5`, expected u16")},
      {"text field holding a number", R"([{"id":"a","ssh_user":7}])",
       std::unexpected("invalid type: integer `7`, expected a string")},
      {"text field holding a boolean", R"([{"id":"a","connect_url":true}])",
       std::unexpected("invalid type: boolean `true`, expected a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ReadResult read = read_server_list(c.body);
    if (c.expected) {
      // The read has to have succeeded before it is dereferenced, hence ASSERT here and EXPECT for
      // the comparison.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.expected.error());
    }
  }
  // Bodies that are no list at all.
  for (const char* body : {R"({"servers":[{"id":"a"}]})", "null", "", "[] []", "[{\"id\":\"a\"}", "\xEF\xBB\xBF[]"}) {
    // Only the refusal is checked, not its text. The bodies are an object around the list, null,
    // nothing at all, two lists in a row, an unclosed list, and a list after a UTF-8 byte order
    // mark.
    EXPECT_FALSE(read_server_list(body)) << body;
  }
}

// ---- The sync against the fake panel ------------------------------------------------------------

// One row of velmoracp_server_cache without its synced_at.
struct CacheRow {
  std::string server_id;
  std::optional<std::string> host;
  // Read as 64 bits, wider than the panel's 16-bit ports, so that the test sees the stored number
  // without narrowing it.
  std::optional<std::int64_t> game_port;
  std::optional<std::int64_t> rcon_port;
  std::optional<std::string> connect_url;
  std::optional<std::string> ssh_host;
  std::optional<std::int64_t> ssh_port;
  std::optional<std::string> ssh_user;

  bool operator==(const CacheRow&) const = default;
};

// Used by the test framework when a comparison fails. It prints the id, host and link only, so
// rows that differ in another column look alike in the message.
std::ostream& operator<<(std::ostream& out, const CacheRow& row) {
  return out << "row " << row.server_id << " host=" << row.host.value_or("NULL")
             << " link=" << row.connect_url.value_or("NULL");
}

// Every cache row by server id, and the distinct synced_at values.
struct CacheContents {
  std::vector<CacheRow> rows;
  // Kept apart from the rows so that those can be compared without knowing the time. A sync that
  // stamps all its rows alike leaves exactly one value here.
  std::vector<std::int64_t> synced_at;
};

// Reads the table through the same connection the sync uses and holds it until it returns. It
// therefore blocks while another thread has the connection, which the lock test at the end relies
// on.
CacheContents read_cache() {
  CacheContents out;
  auto conn = db::db_conn();
  auto st = conn->prepare(
      "SELECT server_id, host, game_port, rcon_port, connect_url, ssh_host, ssh_port, ssh_user, synced_at "
      "FROM velmoracp_server_cache ORDER BY server_id");
  EXPECT_TRUE(st) << st.error().message;
  // EXPECT only records the failure and goes on, and ASSERT cannot be used in a function that
  // returns a value, so the early return is needed before `st` is used.
  if (!st) return out;
  for (;;) {
    const auto stepped = st->step();
    EXPECT_TRUE(stepped) << stepped.error().message;
    // Ends the loop on an error as well as after the last row; the error has been recorded just
    // above.
    if (!stepped || !*stepped) break;
    out.rows.push_back({*st->get<std::string>(0), *st->get<std::optional<std::string>>(1),
                        *st->get<std::optional<std::int64_t>>(2), *st->get<std::optional<std::int64_t>>(3),
                        *st->get<std::optional<std::string>>(4), *st->get<std::optional<std::string>>(5),
                        *st->get<std::optional<std::int64_t>>(6), *st->get<std::optional<std::string>>(7)});
    const auto at = *st->get<std::int64_t>(8);
    // Adds a timestamp only if it is new, so the size of the list is the number of distinct
    // values.
    if (std::find(out.synced_at.begin(), out.synced_at.end(), at) == out.synced_at.end()) out.synced_at.push_back(at);
  }
  return out;
}

// The statements the connection runs for the cache: "BEGIN DEFERRED", "INSERT", "COMMIT", "ROLLBACK".
class CacheStatementTrace {
 public:
  // SQLite keeps the raw `this` pointer and one trace callback per connection. The object must
  // therefore stay where it is, which is why copying is deleted, and a second trace alive at the
  // same time would replace the first.
  CacheStatementTrace() {
    auto conn = db::db_conn();
    sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, &CacheStatementTrace::record, this);
  }
  ~CacheStatementTrace() {
    auto conn = db::db_conn();
    // A zero mask and a null callback switch tracing off, so that SQLite does not call into a
    // destroyed object.
    sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
  }
  CacheStatementTrace(const CacheStatementTrace&) = delete;
  CacheStatementTrace& operator=(const CacheStatementTrace&) = delete;

  // Returns a copy made under the lock, because statements may be recorded from another thread.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // For this event SQLite passes the statement as the third argument and its SQL text as the
  // fourth. The text has its parameters unexpanded, so it can be compared with fixed strings.
  static int record(unsigned, void* self, void*, void* sql_text) {
    const std::string_view sql(static_cast<const char*>(sql_text));
    auto* trace = static_cast<CacheStatementTrace*>(self);
    std::lock_guard lock(trace->mutex_);
    // Other statements on the connection, such as the SELECT in read_cache, are ignored. SQLite
    // reports trigger steps as text beginning with "--", so they match nothing here and one insert
    // counts once even when a trigger fires.
    if (sql.starts_with("INSERT OR REPLACE INTO velmoracp_server_cache")) {
      trace->seen_.emplace_back("INSERT");
    } else if (sql == "BEGIN DEFERRED" || sql == "COMMIT" || sql == "ROLLBACK") {
      trace->seen_.emplace_back(sql);
    }
    return 0;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The host contains the id, so values laid over the wrong server would show up in a comparison.
// The link is the one the connect link test expects to survive a refusal.
server::ServerConfig file_config(const std::string& id) {
  server::ServerConfig config;
  config.id = id;
  config.remote.host = id + ".file.example.org";
  config.remote.ssh_port = 22;
  config.remote.ssh_user = "steam";
  config.connect_url = testing::kFileConnectLink;
  return config;
}

class ServerSyncTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    install_registry({"alpha", "beta"});
  }
  // The registry is shared by the whole process, so the servers of one test are removed before the
  // next.
  void TearDown() override { testing::install_registry({}); }

  static void install_registry(const std::vector<std::string>& ids) {
    server::RegistryMap map;
    for (const auto& id : ids) map.emplace(id, file_config(id));
    testing::install_registry(std::move(map));
  }

  // Moves the listed configs into a map sorted by id, so two states can be compared with ==
  // whatever order the registry lists them in.
  static std::map<std::string, server::ServerConfig> registry() {
    std::map<std::string, server::ServerConfig> by_id;
    for (auto& config : server::registry_list()) by_id.emplace(config.id, std::move(config));
    return by_id;
  }

  // A panel sign-in that stores `token` sealed in the session.
  void sign_in_with_token(const std::string& token) {
    // The token is pasted into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    panel_.reply("POST", std::string(kAuthPath),
                 PanelReply::json(200, R"({"id":7,"username":"ann","access_token":")" + token + R"("})"));
    auto signed_in = testing::block_on(login({"ann", "pw", std::nullopt}));
    ASSERT_TRUE(signed_in) << signed_in.error();
    // Makes sure that the session holds the token before a test relies on it being sent.
    ASSERT_EQ(session_access_token(), token);
  }

  void list_reply(PanelReply reply) { panel_.reply("GET", std::string(kServersPath), std::move(reply)); }

  static SyncResult sync() { return testing::block_on(sync_servers()); }

  FakePanel panel_;
  // Tests that need another address put a second ScopedEnv on top of this one for a limited scope.
  testing::ScopedEnv url_{"VELMORACP_URL", panel_.url()};
};

TEST_F(ServerSyncTest, GetsTheListWithTheSessionTokenAndCachesAndOverlaysIt) {
  // Has to come before the trace is created below, so that statements run by the sign-in are not
  // recorded with those of the sync.
  sign_in_with_token("tok-123");
  list_reply(PanelReply::json(
      200, R"([{"id":"alpha","host":"a.example.org","game_port":25565,"rcon_port":25575,)"
           R"("connect_url":"minecraft://a.example.org:25565","ssh_host":"ssh.a.example.org","ssh_port":2222,)"
           R"("ssh_user":"deploy","players":12},)"
           R"(["beta","b.example.org",null,null,null,null,null,null]])"));
  auto expected = registry();
  // The overlay takes ssh_host rather than host, while the cached row further down keeps both.
  expected.at("alpha").remote = {"ssh.a.example.org", 2222, "deploy"};
  expected.at("alpha").connect_url = "minecraft://a.example.org:25565";
  // The other seven values of beta are null or its id, so its port, user and link stay as the file
  // gave them.
  expected.at("beta").remote.host = "b.example.org";

  CacheStatementTrace trace;
  // Together with `after` this brackets the sync. The bounds are inclusive because the clock need
  // not advance in between.
  const std::int64_t before = db::unix_now();
  EXPECT_EQ(sync(), SyncResult(2));
  const std::int64_t after = db::unix_now();

  const auto seen = panel_.requests();
  ASSERT_EQ(seen.size(), 2u);  // the sign-in, then the list
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target(), kServersPath);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-123");
  EXPECT_NE(seen[1].header("Accept"), "application/json");  // the HTTP layer's own default only
  EXPECT_EQ(seen[1].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[1].body, "");

  const CacheContents cache = read_cache();
  EXPECT_EQ(cache.rows, (std::vector<CacheRow>{
                            {"alpha", "a.example.org", 25565, 25575, "minecraft://a.example.org:25565",
                             "ssh.a.example.org", 2222, "deploy"},
                            {"beta", "b.example.org", {}, {}, {}, {}, {}, {}},
                        }));
  ASSERT_EQ(cache.synced_at.size(), 1u);  // one timestamp for the whole sync
  EXPECT_GE(cache.synced_at[0], before);
  EXPECT_LE(cache.synced_at[0], after);
  // Both inserts lie inside one transaction, so other connections see either the old rows or all
  // of the new ones.
  EXPECT_EQ(trace.seen(), (std::vector<std::string>{"BEGIN DEFERRED", "INSERT", "INSERT", "COMMIT"}));
  EXPECT_EQ(registry(), expected);
}

TEST_F(ServerSyncTest, FailuresWriteAndApplyNothing) {
  // A valid list that would change alpha's host. Sent with a bad status, it shows that the status
  // alone stops the sync.
  const std::string list = R"([{"id":"alpha","host":"changed.example.org"}])";
  std::string closed_port_url;
  {
    FakePanel gone;
    // The fake is destroyed at the end of this block, so its address stays well-formed but nothing
    // listens there any more.
    closed_port_url = gone.url();
  }
  struct Case {
    std::string label;
    std::optional<std::string> base_url;  // none: the fake panel
    PanelReply reply;
    std::string error;
  };
  const std::string url = panel_.url(kServersPath);
  const std::string parse = "Failed to parse VelmoraCP server list: error decoding response body";
  // Failures fall into four groups by how far the sync gets: the base URL is refused, no response
  // arrives, the status is not a success, or the body does not parse. The 503 with an unending
  // body shows that a bad status is reported without waiting for the body. Parse failures give one
  // general text here; the details that read_server_list reports do not reach the caller.
  const Case cases[] = {
      {"plain http to another host", "http://panel.example.test", PanelReply::json(200, list),
       "VELMORACP_URL must use HTTPS for non-local hosts (got: http://panel.example.test)"},
      {"nothing listening", closed_port_url, PanelReply::json(200, list),
       "VelmoraCP unreachable: error sending request for url (" + closed_port_url + std::string(kServersPath) + ")"},
      {"connection closed", std::nullopt, PanelReply::close(),
       "VelmoraCP unreachable: error sending request for url (" + url + ")"},
      {"an empty base URL", "", PanelReply::json(200, list), "VelmoraCP unreachable: builder error"},
      {"500", std::nullopt, PanelReply::json(500, list), "VelmoraCP returned HTTP 500"},
      {"404", std::nullopt, PanelReply::text(404, "missing"), "VelmoraCP returned HTTP 404"},
      {"302 without a target", std::nullopt, PanelReply::json(302, list), "VelmoraCP returned HTTP 302"},
      {"503 whose body never ends", std::nullopt, PanelReply::stall_body(503, "[{"), "VelmoraCP returned HTTP 503"},
      {"an object holding the list", std::nullopt, PanelReply::json(200, R"({"servers":)" + list + "}"), parse},
      {"null", std::nullopt, PanelReply::json(200, "null"), parse},
      {"an empty body", std::nullopt, PanelReply::json(200, ""), parse},
      {"one entry without id", std::nullopt, PanelReply::json(200, R"([{"id":"alpha"},{"host":"h"}])"), parse},
      {"ssh_port 70000", std::nullopt, PanelReply::json(200, R"([{"id":"alpha"},{"id":"beta","ssh_port":70000}])"),
       parse},
      {"text after the list", std::nullopt, PanelReply::json(200, list + " x"), parse},
  };
  const auto untouched = registry();
  // A request that went out by mistake to the refused host would reach the fake.
  panel_.route("panel.example.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    panel_.clear_requests();
    list_reply(c.reply);
    // Replaces the fixture's address for this one case and restores it at the end of the loop
    // body. An empty string counts as a given address, so only cases with no base_url at all go to
    // the fake.
    testing::ScopedEnv base("VELMORACP_URL", c.base_url.value_or(panel_.url()));
    EXPECT_EQ(sync(), SyncResult(std::unexpected(c.error)));
    // Cases with their own address must not touch the fake. The others reach it exactly once,
    // which also shows that a failed sync is not retried.
    EXPECT_EQ(panel_.requests().size(), c.base_url ? 0u : 1u);
    EXPECT_TRUE(read_cache().rows.empty());
    EXPECT_EQ(registry(), untouched);
  }
}

// The two stalls are a panel that never sends a response head and one that stops in the middle of
// the body. They run side by side, so the test takes about 8 seconds instead of 16.
TEST_F(ServerSyncTest, EightSecondLimitCoversTheHeadAndTheBody) {
  FakePanel body_panel;
  list_reply(PanelReply::stall());
  body_panel.reply("GET", std::string(kServersPath), PanelReply::stall_body(200, R"([{"id":"alpha")"));
  // Polls every 5 ms for up to 5 seconds. A request that has arrived proves that its sync has
  // already read the base URL.
  auto wait_for_request = [](const FakePanel& panel) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (panel.count("GET", kServersPath) == 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Both run at once: each reads its base URL before its request goes out.
  const auto start = std::chrono::steady_clock::now();
  auto head = std::async(std::launch::async, [] { return sync(); });
  ASSERT_TRUE(wait_for_request(panel_));
  // Only now may the variable change: done any earlier, the first sync could read the second
  // panel's address.
  testing::ScopedEnv second("VELMORACP_URL", body_panel.url());
  auto body = std::async(std::launch::async, [] { return sync(); });
  ASSERT_TRUE(wait_for_request(body_panel));

  // Running out of time before the head counts as unreachable. Once the head with status 200 is
  // in, the same limit surfaces as a failure to read the body, under the parse prefix.
  EXPECT_EQ(head.get(), SyncResult(std::unexpected("VelmoraCP unreachable: error sending request for url (" +
                                                   panel_.url(kServersPath) + ")")));
  EXPECT_EQ(body.get(), SyncResult(std::unexpected(
                            "Failed to parse VelmoraCP server list: request or response body error")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms for timer inaccuracy. The upper bound stays below the 16 seconds
  // that two limits in a row would take.
  EXPECT_GE(elapsed, 7900ms);
  EXPECT_LT(elapsed, 14s);
  EXPECT_TRUE(read_cache().rows.empty());
}

TEST_F(ServerSyncTest, LocalSignInSendsNoAuthorization) {
  auto phc = hash_local_credential("ann", "pw");
  ASSERT_TRUE(phc) << phc.error();
  ASSERT_TRUE(store_local_credential(*phc, "owner"));
  // With a 503 from the panel the login falls back to the credential stored above, which the check
  // of `path` confirms. Such a session has no panel token to send.
  panel_.reply("POST", std::string(kAuthPath), PanelReply::json(503, ""));
  auto signed_in = testing::block_on(login({"ann", "pw", std::nullopt}));
  ASSERT_TRUE(signed_in) << signed_in.error();
  ASSERT_EQ(signed_in->path, SignInPath::local_credential);

  // The 401 is handled like other bad statuses: the sync reports it and leaves cache and registry
  // alone.
  list_reply(PanelReply::json(401, R"({"error":"unauthenticated"})"));
  const auto untouched = registry();
  EXPECT_EQ(sync(), SyncResult(std::unexpected("VelmoraCP returned HTTP 401")));
  const auto seen = panel_.requests();
  // The login has also sent a request, so the list request is the last one seen, not the first.
  ASSERT_EQ(seen.back().target(), kServersPath);
  EXPECT_EQ(seen.back().header("Authorization"), std::nullopt);
  EXPECT_TRUE(read_cache().rows.empty());
  EXPECT_EQ(registry(), untouched);
}

// An empty list is a success with a count of 0, not an error. The transaction is still opened and
// committed, with no insert in it.
TEST_F(ServerSyncTest, EmptyListCommitsAnEmptyTransaction) {
  list_reply(PanelReply::json(200, " [ ] "));
  const auto untouched = registry();
  CacheStatementTrace trace;
  EXPECT_EQ(sync(), SyncResult(0));
  EXPECT_EQ(trace.seen(), (std::vector<std::string>{"BEGIN DEFERRED", "COMMIT"}));
  EXPECT_TRUE(read_cache().rows.empty());
  EXPECT_EQ(registry(), untouched);
}

TEST_F(ServerSyncTest, EveryEntryCountsAndLaterEntriesWin) {
  // The insert of "beta" fails; the sync goes on, and beta is still overlaid.
  testing::exec_sql(R"(
    CREATE TRIGGER refuse_beta BEFORE INSERT ON velmoracp_server_cache WHEN NEW.server_id = 'beta'
    BEGIN SELECT RAISE(ABORT, 'beta refused'); END;)");
  list_reply(PanelReply::json(200, R"([
      {"id":"alpha","host":"first.example.org","ssh_user":"first","ssh_port":2022},
      {"id":"ghost","host":"ghost.example.org","game_port":1},
      {"id":"beta","host":"b.example.org"},
      {"id":"ALPHA","host":"upper.example.org"},
      {"id":"alpha","host":"second.example.org"}])"));
  auto expected = registry();
  // The overlay works field by field: the last alpha entry sets the host, while the port 2022 and
  // the user come from the earlier entry, because the later one does not mention them.
  expected.at("alpha").remote = {"second.example.org", 2022, "first"};
  expected.at("beta").remote.host = "b.example.org";

  CacheStatementTrace trace;
  // The count is of entries received, so the duplicate alpha, the unknown ghost and ALPHA, and the
  // beta whose insert failed are all included.
  EXPECT_EQ(sync(), SyncResult(5));
  // The trace shows the refused insert too, since it was started. ABORT undoes just that statement
  // and keeps the transaction open, so the remaining inserts and the COMMIT go through.
  EXPECT_EQ(trace.seen(),
            (std::vector<std::string>{"BEGIN DEFERRED", "INSERT", "INSERT", "INSERT", "INSERT", "INSERT", "COMMIT"}));
  // Unlike the registry, the cache replaces whole rows, so alpha has lost the port and user of its
  // first entry. The ghost is cached although the registry does not know it, and beta is missing
  // because of the trigger.
  EXPECT_EQ(read_cache().rows, (std::vector<CacheRow>{
                                   {"ALPHA", "upper.example.org", {}, {}, {}, {}, {}, {}},
                                   {"alpha", "second.example.org", {}, {}, {}, {}, {}, {}},
                                   {"ghost", "ghost.example.org", 1, {}, {}, {}, {}, {}},
                               }));
  EXPECT_EQ(registry(), expected);
}

// Runs three syncs in a row on the same cache and registry, each building on what the one before
// left behind. It shows where the two differ: a cached row mirrors the latest entry, while the
// registry collects values.
TEST_F(ServerSyncTest, RowsAreReplacedWholeWhileOverlaidValuesStay) {
  list_reply(PanelReply::json(
      200, R"([{"id":"alpha","host":"a.example.org","game_port":25565,"rcon_port":25575,)"
           R"("connect_url":"steam://connect/a.example.org:27015","ssh_host":"-oProxyCommand=sh","ssh_port":2200,)"
           R"("ssh_user":"ops;reboot"},)"
           R"({"id":"beta","host":"b.example.org","ssh_host":"","ssh_user":"deploy"}])"));
  auto expected = registry();
  // A refused ssh_host keeps the file's host (no fall-back to host); port and link still apply, the
  // refused user does not. The empty ssh_host means this machine.
  expected.at("alpha").remote.ssh_port = 2200;
  expected.at("alpha").connect_url = "steam://connect/a.example.org:27015";
  expected.at("beta").remote.host = "";
  expected.at("beta").remote.ssh_user = "deploy";
  EXPECT_EQ(sync(), SyncResult(2));
  EXPECT_EQ(registry(), expected);
  // Host and user are cached as the panel sent them, even those the overlay refused; for these
  // fields the check is made when the values are applied.
  EXPECT_EQ(read_cache().rows, (std::vector<CacheRow>{
                                   {"alpha", "a.example.org", 25565, 25575, "steam://connect/a.example.org:27015",
                                    "-oProxyCommand=sh", 2200, "ops;reboot"},
                                   {"beta", "b.example.org", {}, {}, {}, "", {}, "deploy"},
                               }));

  // The next list omits every value but the id: the rows hold NULLs, the registry keeps what it had.
  list_reply(PanelReply::json(200, R"([{"id":"alpha"},{"id":"beta"}])"));
  EXPECT_EQ(sync(), SyncResult(2));
  EXPECT_EQ(registry(), expected);
  // A row given just an id has every other column absent, so the former values were overwritten
  // with NULL, not kept.
  EXPECT_EQ(read_cache().rows, (std::vector<CacheRow>{{"alpha"}, {"beta"}}));

  // A server the panel stops listing keeps its row.
  list_reply(PanelReply::json(200, R"([{"id":"beta","host":"b2.example.org"}])"));
  EXPECT_EQ(sync(), SyncResult(1));
  // The sync deletes nothing: alpha keeps its row from the previous list, and only beta is
  // replaced.
  EXPECT_EQ(read_cache().rows,
            (std::vector<CacheRow>{{"alpha"}, {"beta", "b2.example.org", {}, {}, {}, {}, {}, {}}}));
}

TEST_F(ServerSyncTest, ConnectLinksOnlyOfTheKnownForms) {
  const auto cases = testing::connect_link_cases();
  std::vector<std::string> ids;
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each link gets a server of its own, so a single sync can test all of them without one
    // affecting another.
    ids.push_back("link" + std::to_string(i));
    list.push_back({{"id", ids.back()}, {"connect_url", cases[i].link}});
  }
  install_registry(ids);
  list_reply(PanelReply::json(200, list.dump()));
  EXPECT_EQ(sync(), SyncResult(static_cast<std::uint32_t>(cases.size())));

  const auto servers = registry();
  // Looked up by id, because read_cache sorts as text and would put "link10" before "link2";
  // positions would not match the cases.
  std::map<std::string, std::optional<std::string>> cached;
  for (const auto& row : read_cache().rows) cached[row.server_id] = row.connect_url;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const auto& c = cases[i];
    // A refused link leaves the one from the file in place instead of clearing it.
    EXPECT_EQ(servers.at(ids[i]).connect_url, c.accepted ? c.link : testing::kFileConnectLink);
    ASSERT_TRUE(cached.contains(ids[i]));
    // A refused link is cached as NULL, unlike a refused ssh_host or ssh_user. The row itself is
    // still written, as the check above shows.
    EXPECT_EQ(cached.at(ids[i]), c.accepted ? std::optional(c.link) : std::nullopt);
  }
}

TEST_F(ServerSyncTest, DatabaseAndRegistryLocksAreNeverHeldTogether) {
  list_reply(PanelReply::json(200, R"([{"id":"alpha","host":"held.example.org"}])"));
  std::promise<void> entered;
  std::promise<void> release;
  // This thread takes the registry's write lock, reports that it has it, and keeps it until
  // `release` is set. A sync started meanwhile can write its rows but cannot finish its overlay.
  std::thread holder([&] {
    server::registry_write([&](server::RegistryMap&) {
      entered.set_value();
      release.get_future().wait();
    });
  });
  // Without this wait the sync could get to the registry before the holder and finish, and the
  // test would prove nothing.
  entered.get_future().wait();
  auto synced = std::async(std::launch::async, [] { return sync(); });

  // With the registry's write lock held elsewhere, the sync's rows appear and the database lock is free.
  bool written = false;
  bool database_free = true;
  // Declared outside the loop because a future from std::async waits for its task when destroyed.
  // Inside the loop, a read stuck on the database lock would block the break, and the registry
  // lock would never be released.
  std::future<std::size_t> probe;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    // Runs on its own thread so that it can be given a time limit. If the sync kept the connection
    // while waiting for the registry, this read would hang and the 5 second wait would expire.
    probe = std::async(std::launch::async, [] { return read_cache().rows.size(); });
    if (probe.wait_for(5s) != std::future_status::ready) {
      database_free = false;
      break;
    }
    // No row means that the sync has not committed yet, so the loop tries again for up to 10
    // seconds.
    if (probe.get() == 1) {
      written = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A zero wait just asks for the state: the sync has to be still waiting for the registry,
  // otherwise the free database lock would say nothing.
  EXPECT_EQ(synced.wait_for(0s), std::future_status::timeout);
  // Released and joined before the results are checked. The steps up to here use EXPECT rather
  // than ASSERT, because leaving the test with `holder` still joinable would end the program.
  release.set_value();
  holder.join();
  EXPECT_TRUE(database_free);
  EXPECT_TRUE(written);
  EXPECT_EQ(synced.get(), SyncResult(1));
  // Once the lock is free the waiting overlay completes, so the delay has cost no values.
  EXPECT_EQ(server::registry_get("alpha")->remote.host, "held.example.org");
}

}  // namespace
}  // namespace quilm::panel
