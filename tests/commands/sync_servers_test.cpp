/*
 * Runs sync_servers against a fake panel and an installed registry, then checks both the answer
 * and the host the registry holds afterwards. The panel lists two servers and the registry starts
 * with alpha alone, so the answer 2 counts the panel's entries, not the servers known before.
 */
#include "commands/panel.h"

#include <gtest/gtest.h>

#include "panel/gates_fixture.h"
#include "server/registry.h"
#include "support/command_answer.h"
#include "support/fake_panel.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_registry.h"

namespace quilm::commands {
namespace {

using testing::err;
using testing::ok;
using testing::text_of;

class SyncServersCommandTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    server::RegistryMap map;
    // alpha starts with a host unlike the panel's, so reading it back tells whether the sync
    // replaced it.
    server::ServerConfig alpha;
    alpha.id = "alpha";
    alpha.remote.host = "alpha.file.example.org";
    map.emplace("alpha", alpha);
    testing::install_registry(std::move(map));
    panel_.reply("GET", "/api/launcher/servers",
                 testing::PanelReply::json(200, R"([{"id":"alpha","host":"a.example.org"},{"id":"ghost"}])"));
  }
  void TearDown() override { testing::install_registry({}); }

  testing::Answer run() { return text_of(testing::block_on(sync_servers())); }

  testing::FakePanel panel_;
  // Declared after panel_ because members are built in order and this one needs the panel's url.
  testing::ScopedEnv url_{"VELMORACP_URL", panel_.url()};
};

TEST_F(SyncServersCommandTest, NeedsASignedInUser) {
  EXPECT_EQ(run(), err("Not authenticated"));
  EXPECT_TRUE(panel_.requests().empty());
  EXPECT_EQ(server::registry_get("alpha")->remote.host, "alpha.file.example.org");
}

TEST_F(SyncServersCommandTest, AnswersTheNumberOfEntries) {
  sign_in("member");
  EXPECT_EQ(run(), ok("2"));
  EXPECT_EQ(server::registry_get("alpha")->remote.host, "a.example.org");
}

}  // namespace
}  // namespace quilm::commands
