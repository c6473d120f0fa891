/*
 * Tests both ends of the server cache: laying panel rows over registry entries, and loading such
 * rows from the database table. The overlay tests apply hand-made rows to a local map or to the
 * installed registry and compare the fields that may change. The loading tests insert raw SQL,
 * since they need stored values of the wrong type or range, and check which rows come back. Row
 * order matters throughout, because a later row for the same server overrides an earlier one.
 */
#include "panel/server_cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"
#include "support/test_db.h"

namespace quilm::panel {
namespace {

using quilm::testing::TempDir;
using server::RegistryMap;
using server::ServerConfig;

ServerConfig base_config(const std::string& id) {
  ServerConfig c;
  c.id = id;
  c.remote.host = "10.0.0.5";
  c.remote.ssh_port = 22;
  c.remote.ssh_user = "steam";
  return c;
}

// The defaults equal the values in base_config, so a case names only the fields it expects to
// change and {} means that the row changed nothing. The two have to be kept in step.
struct Expected {
  std::string host = "10.0.0.5";
  std::uint16_t ssh_port = 22;
  std::string ssh_user = "steam";
  std::optional<std::string> connect_url;
};

// The parameters put the two hosts first because most cases set those, while the struct has
// connect_url between them; the body does the reordering. The id is fixed to "alpha", the key the
// tests install.
PanelServerOverlay row(std::optional<std::string> host, std::optional<std::string> ssh_host,
                       std::optional<std::uint16_t> ssh_port = std::nullopt,
                       std::optional<std::string> ssh_user = std::nullopt,
                       std::optional<std::string> connect_url = std::nullopt) {
  return PanelServerOverlay{"alpha", std::move(host), std::move(connect_url), std::move(ssh_host), ssh_port,
                            std::move(ssh_user)};
}

TEST(PanelOverlay, OverlaysTheFourFieldsWithTheSshChecks) {
  struct Case {
    std::string label;
    PanelServerOverlay row;
    Expected expected;
  };
  // Presence, not validity, picks between the two hosts: a refused ssh_host does not fall back to
  // host, and an empty one counts as present and clears the host. A refused value affects only its
  // own field, so the user "-l" is dropped while the host, port 2200 and link of the same row
  // still apply.
  const Case cases[] = {
      {"nothing present", row(std::nullopt, std::nullopt), {}},
      {"ssh host wins over host", row("panel.example.org", "ssh.example.org"), {.host = "ssh.example.org"}},
      {"host when no ssh host", row("panel.example.org", std::nullopt), {.host = "panel.example.org"}},
      {"refused ssh host, no fall-back to host", row("panel.example.org", "-oProxyCommand=x"), {}},
      {"refused host", row("a;b", std::nullopt), {}},
      {"empty ssh host passes", row(std::nullopt, ""), {.host = ""}},
      {"port replaced", row(std::nullopt, std::nullopt, 2222), {.ssh_port = 2222}},
      {"user accepted", row(std::nullopt, std::nullopt, std::nullopt, "deploy"), {.ssh_user = "deploy"}},
      {"user refused", row(std::nullopt, std::nullopt, std::nullopt, "root$(id)"), {}},
      {"user refused, others applied", row("h.example.org", std::nullopt, 2200, "-l", "steam://connect/h:1"),
       {.host = "h.example.org", .ssh_port = 2200, .connect_url = "steam://connect/h:1"}},
      {"connect URL of a known form", row(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "fivem://connect/h:1"),
       {.connect_url = "fivem://connect/h:1"}},
      {"connect URL refused", row(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "file:///etc/passwd"), {}},
  };
  for (const auto& c : cases) {
    // A new map for each case, so no value carries over from the row before.
    RegistryMap map;
    map.emplace("alpha", base_config("alpha"));
    apply_panel_servers_to(map, {c.row});
    const auto& remote = map.at("alpha").remote;
    EXPECT_EQ(remote.host, c.expected.host) << c.label;
    EXPECT_EQ(remote.ssh_port, c.expected.ssh_port) << c.label;
    EXPECT_EQ(remote.ssh_user, c.expected.ssh_user) << c.label;
    EXPECT_EQ(map.at("alpha").connect_url, c.expected.connect_url) << c.label;
  }
}

TEST(PanelOverlay, RowsApplyInOrderToMatchingKeysOnly) {
  RegistryMap map;
  map.emplace("alpha", base_config("alpha"));
  // The key and the config's id differ on purpose. The row "beta-id" has to be ignored and the row
  // "beta" applied, which shows that rows are matched by map key.
  map.emplace("beta", base_config("beta-id"));
  std::vector<PanelServerOverlay> rows{
      {"ghost", "g.example.org", std::nullopt, std::nullopt, 1, std::nullopt},
      {"beta-id", "wrong.example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"alpha", "first.example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"beta", "b.example.org", std::nullopt, std::nullopt, 2022, std::nullopt},
      {"alpha", "second.example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"ALPHA", "upper.example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  apply_panel_servers_to(map, rows);
  // Neither "ghost" nor "ALPHA" added an entry: unknown ids are skipped and the match is
  // case-sensitive.
  EXPECT_EQ(map.size(), 2u);
  // Both "alpha" rows applied in turn, so the last one stands.
  EXPECT_EQ(map.at("alpha").remote.host, "second.example.org");
  EXPECT_EQ(map.at("beta").remote.host, "b.example.org");
  EXPECT_EQ(map.at("beta").remote.ssh_port, 2022);
}

TEST(PanelOverlay, AppliesToTheRegistryAndCopiesKeepTheirValues) {
  RegistryMap map;
  map.emplace("alpha", base_config("alpha"));
  testing::install_registry(std::move(map));
  // Fetched before the overlay and compared after it: a caller that already holds a config keeps
  // the old values until it asks the registry again.
  auto before = server::registry_get("alpha");
  apply_panel_servers({row(std::nullopt, "ssh.example.org", 2022, "ops", "minecraft://ssh.example.org:25565")});
  auto after = server::registry_get("alpha");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->remote.host, "10.0.0.5");
  EXPECT_EQ(after->remote.host, "ssh.example.org");
  EXPECT_EQ(after->remote.ssh_port, 2022);
  EXPECT_EQ(after->remote.ssh_user, "ops");
  EXPECT_EQ(after->connect_url, "minecraft://ssh.example.org:25565");
}

TEST(PanelOverlayDeathTest, DoesNothingBeforeTheRegistryIsSet) {
  // The threadsafe style starts the test binary afresh for the child and runs just this test
  // there, so a registry installed by another test in this process is not present.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        apply_panel_servers({row("h.example.org", std::nullopt)});
        std::fprintf(stderr, "overlay-returned\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "overlay-returned");
}

class ServerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::install_test_db(dir_.path()).has_value()); }

  // The connection is held only until this returns, so the loader can take it afterwards.
  void exec(const std::string& sql) {
    auto conn = db::db_conn();
    auto done = conn->execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  TempDir dir_;
};

TEST_F(ServerCacheTest, ReadsRowsAndSkipsThoseThatCannotBeRead) {
  // One unreadable column drops its whole row but not the rows after it. The text '2022' still
  // loads as a port, whereas 'abc', 22.5, 70000, -1 and 9000000000 do not. A blob host, a host
  // that is not valid UTF-8 and a NULL id are refused too, which leaves four of the twelve rows.
  exec(R"(
    INSERT INTO velmoracp_server_cache (server_id, host, game_port, rcon_port, connect_url, ssh_host, ssh_port,
                                        ssh_user, synced_at) VALUES
      ('alpha', 'a.example.org', 25565, 25575, 'minecraft://a.example.org:25565', 'ssh.a.example.org', 2222,
       'steam', 1700000000),
      ('nulls', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1700000000),
      ('text-port', 'b.example.org', NULL, NULL, NULL, NULL, 'abc', 'steam', 1700000000),
      ('real-port', 'b.example.org', NULL, NULL, NULL, NULL, 22.5, 'steam', 1700000000),
      ('numeric-text-port', NULL, NULL, NULL, NULL, NULL, '2022', NULL, 1700000000),
      ('big-port', 'c.example.org', NULL, NULL, NULL, NULL, 70000, NULL, 1700000000),
      ('negative-port', 'c.example.org', NULL, NULL, NULL, NULL, -1, NULL, 1700000000),
      ('huge-port', 'c.example.org', NULL, NULL, NULL, NULL, 9000000000, NULL, 1700000000),
      ('blob-host', X'00ff', NULL, NULL, NULL, NULL, NULL, NULL, 1700000000),
      ('bad-utf8', CAST(X'ff' AS TEXT), NULL, NULL, NULL, NULL, NULL, NULL, 1700000000),
      ('max-port', NULL, NULL, NULL, NULL, NULL, 65535, NULL, 1700000000),
      (NULL, 'no-id.example.org', NULL, NULL, NULL, NULL, NULL, NULL, 1700000000);
  )");
  auto rows = load_server_cache();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.server_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "nulls", "numeric-text-port", "max-port"}));
  // Stops here on a wrong count, since the checks below index up to rows[3].
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].host, "a.example.org");
  EXPECT_EQ(rows[0].connect_url, "minecraft://a.example.org:25565");
  EXPECT_EQ(rows[0].ssh_host, "ssh.a.example.org");
  EXPECT_EQ(rows[0].ssh_port, 2222);
  EXPECT_EQ(rows[0].ssh_user, "steam");
  // NULL loads as absent rather than as empty text or zero. The overlay depends on that, because
  // it takes an empty ssh_host as a real value.
  EXPECT_FALSE(rows[1].host || rows[1].connect_url || rows[1].ssh_host || rows[1].ssh_port || rows[1].ssh_user);
  EXPECT_EQ(rows[2].ssh_port, 2022);
  EXPECT_EQ(rows[3].ssh_port, 65535);
}

// A failing query is treated like an empty table: the caller gets no rows and no error.
TEST_F(ServerCacheTest, EmptyOrMissingTableGivesNoRows) {
  EXPECT_TRUE(load_server_cache().empty());
  exec("DROP TABLE velmoracp_server_cache;");
  EXPECT_TRUE(load_server_cache().empty());
  // The lock was released: the connection is usable again.
  exec("SELECT 1;");
}

}  // namespace
}  // namespace quilm::panel
