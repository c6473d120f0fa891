/*
 * Asks check_server_update about registered and unknown servers and compares the whole JSON answer
 * or the error text. The registry supplies the update settings, the servers table the last seen
 * version and the fake sources the latest one; the answer sets both versions side by side. Nothing
 * is answered before sign_in.
 */
#include "commands/updater.h"

#include <cstdint>
#include <expected>
#include <string>

#include <gtest/gtest.h>

#include "panel/gates_fixture.h"
#include "server/registry.h"
#include "support/https_server.h"
#include "updater/update_sources.h"
#include "support/test_registry.h"

namespace quilm::commands {
namespace {

using quilm::testing::block_on;
using server::UpdateType;
using updater::server_of;
using updater::UpdateSources;

class CheckServerUpdateTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    server::RegistryMap servers;
    auto gh = server_of(UpdateType::git_hub);
    gh.id = "gh";
    servers["gh"] = gh;
    auto mr = server_of(UpdateType::modrinth);
    mr.id = "mr";
    mr.update.pack_id = "fabric-pack";
    servers["mr"] = mr;
    // "bad" gets no app id, so its check ends in an error, unlike "gh", whose latest version is
    // merely answered as "unknown".
    auto bad = server_of(UpdateType::steamcmd);
    bad.id = "bad";
    servers["bad"] = bad;
    testing::install_registry(servers);
  }

  core::CommandResult check(std::string id) { return block_on(commands::check_server_update(std::move(id))); }
};

TEST_F(CheckServerUpdateTest, Answers) {
  UpdateSources sources;
  sources.set_reply("modrinth", R"([{"version_number":"2.0"}])");
  EXPECT_EQ(check("gh"), std::unexpected(std::string("Not authenticated")));
  sign_in("member");
  testing::exec_sql("INSERT INTO servers (id, last_seen_version) VALUES ('mr', '1.0'), ('gh', NULL)");
  struct Case {
    const char* id;
    std::expected<std::string, std::string> expected;
  };
  // "mr" has 1.0 stored and 2.0 offered, so an update is available. "gh" has a row with NULL,
  // which is answered as null, and an unknown latest version counts as no update.
  const Case cases[] = {
      {"nope", std::unexpected("Server not found: nope")},
      {"bad", std::unexpected("No steamcmd appId for bad")},
      {"gh", R"({"server_id":"gh","current_version":null,"latest_version":"unknown","update_available":false,)"
             R"("release_notes":null,"size_bytes":null})"},
      {"mr", R"({"server_id":"mr","current_version":"1.0","latest_version":"2.0","update_available":true,)"
             R"("release_notes":null,"size_bytes":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = check(c.id);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, *c.expected);
    } else {
      EXPECT_EQ(result, std::unexpected(c.expected.error()));
    }
  }
  // The command writes nothing.
  auto guard = db::db_conn();
  // Both rows were inserted above. "nope" and "bad" have none, so a count of 2 shows that checking
  // them added nothing.
  EXPECT_EQ(guard->query_value<std::int64_t>("SELECT COUNT(*) FROM servers"), 2);
}

}  // namespace
}  // namespace quilm::commands
