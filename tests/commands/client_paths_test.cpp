/*
 * Tests the commands that tell where game clients and their mod folders lie. One goes from a
 * server id to its engine's folders and needs a signed-in user; the others look for installed
 * games on disk and need no sign-in. The fixture puts a test database and a registry of four
 * servers on top of the private HOME and data folders, which the tests then fill as needed.
 */
#include <gtest/gtest.h>

#include "base/json_write.h"
#include "client/steam_tree.h"
#include "commands/connect.h"
#include "commands/client_paths.h"
#include "panel/gates_fixture.h"
#include "server/registry.h"
#include "support/test_registry.h"
#include "support/test_db.h"

namespace quilm::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class ClientPathsTest : public testing::SteamTreeTest {
 protected:
  void SetUp() override {
    // Runs first, since it creates the home folder and empties the detection cache; TearDown goes
    // in the opposite order.
    SteamTreeTest::SetUp();
    ASSERT_TRUE(testing::install_test_db(data_.path()).has_value());
    server::RegistryMap map;
    for (auto [id, engine] : {std::pair{"mc", "Minecraft"}, {"gm", "GarrysMod"}, {"fm", "FiveM"}, {"vh", "valheim"}}) {
      server::ServerConfig config;
      config.id = id;
      config.engine = engine;
      map.emplace(id, std::move(config));
    }
    testing::install_registry(std::move(map));
  }
  void TearDown() override {
    testing::install_registry({});
    SteamTreeTest::TearDown();
  }

  testing::TempDir data_;
};

TEST_F(ClientPathsTest, GameClientPaths) {
  EXPECT_EQ(get_game_client_paths("nope").error(), "Not authenticated");  // before the lookup
  testing::insert_session({});

  const std::string mc = (home_ / ".minecraft").string();
  // Only the library is created, not the game's folder in it, and .minecraft does not exist
  // either. The paths are still returned, so they tell where files would belong, not what is
  // there.
  const std::string addons = (make_library(xdg_ / "Steam") / "steamapps/common/GarrysMod/garrysmod/addons").string();
  const std::string none = R"({"mods":null,"resourcePacks":null,"shaders":null,"addons":null,"plugins":null})";
  EXPECT_EQ(get_game_client_paths("mc")->text, R"({"mods":")" + mc + R"(/mods","resourcePacks":")" + mc +
                                                   R"(/resourcepacks","shaders":")" + mc +
                                                   R"(/shaderpacks","addons":null,"plugins":null})");
  // The one addons folder is reported under both "mods" and "addons".
  EXPECT_EQ(get_game_client_paths("gm")->text,
            R"({"mods":")" + addons + R"(","resourcePacks":null,"shaders":null,"addons":")" + addons + R"(","plugins":null})");
  // A known server whose engine has no such folders gets all keys as null, not an error.
  EXPECT_EQ(get_game_client_paths("fm")->text, none);
  EXPECT_EQ(get_game_client_paths("vh")->text, none);
  EXPECT_EQ(get_game_client_paths("MC").error(), "Server not found: MC");
  EXPECT_EQ(get_game_client_paths("").error(), "Server not found: ");

  // The Minecraft paths are built from HOME, so without it they turn null.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(get_game_client_paths("mc")->text, none);
}

TEST_F(ClientPathsTest, DetectionCommands) {
  // No sign-in needed.
  EXPECT_EQ(detect_game_folder("ark")->text, "null");
  EXPECT_EQ(detect_all_game_folders()->text, "[]");

  // The quotes in the folder name force escaping in the JSON answer; the expected text goes
  // through the same quoting.
  fs::create_directories(home_ / "dir \"q\"" / ".minecraft");
  ScopedEnv home("HOME", (home_ / "dir \"q\"").string());
  // No cache is cleared here, yet the folders made after the empty answers above are found.
  const fs::path valheim = install_game(make_library(xdg_ / "Steam"), "Valheim");
  const std::string mc = base::json::quote((home_ / "dir \"q\"" / ".minecraft").string());
  // The Steam path is expected with links resolved, the Minecraft one just as built from HOME.
  const std::string vh = base::json::quote(fs::canonical(valheim).string());
  EXPECT_EQ(detect_game_folder("Valheim")->text, vh);
  EXPECT_EQ(detect_all_game_folders()->text,
            R"([{"engine":"minecraft","path":)" + mc + R"(},{"engine":"valheim","path":)" + vh + "}]");
}

}  // namespace
}  // namespace quilm::commands
