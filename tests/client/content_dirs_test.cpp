/*
 * Checks where a game's content belongs: the client folder for an engine and a category, the
 * subfolder under a server's install folder, and the set of paths reported for one engine. The
 * tests build a home folder and Steam libraries on disk, point the environment at them and compare
 * the returned paths. An empty optional means that there is no such folder for the engine or that
 * the environment does not give one.
 */
#include "client/content_dirs.h"

#include <gtest/gtest.h>

#include "client/steam_tree.h"

namespace quilm::client {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Relative on purpose: joined to a library's root it gives the addons folder inside that library.
const fs::path kAddons = fs::path("steamapps") / "common" / "GarrysMod" / "garrysmod" / "addons";

class ContentDirsTest : public testing::SteamTreeTest {};

// Engine names match in any letter case but are not trimmed, so " minecraft" finds nothing.
// Categories must match exactly, and an unknown one falls back to mods: "shader" gives
// shaderpacks, "Shader" gives mods. For Garry's Mod the category makes no difference.
TEST_F(ContentDirsTest, FolderByEngineAndCategory) {
  // Makes a library without the game in it; the addons path is expected all the same.
  const fs::path root = make_library(xdg_ / "Steam");
  const fs::path mc = home_ / ".minecraft";
  const fs::path addons = root / kAddons;
  struct Case {
    std::string_view engine;
    std::optional<std::string_view> category;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"minecraft", std::nullopt, mc / "mods"},
      {"MineCraft", "mod", mc / "mods"},
      {"minecraft", "shader", mc / "shaderpacks"},
      {"minecraft", "shaderpack", mc / "shaderpacks"},
      {"minecraft", "Shader", mc / "mods"},
      {"minecraft", "shaders", mc / "mods"},
      {"minecraft", " shader", mc / "mods"},
      {"minecraft", "resource-pack", mc / "resourcepacks"},
      {"minecraft", "resourcepack", mc / "resourcepacks"},
      {"minecraft", "texture-pack", mc / "resourcepacks"},
      {"minecraft", "texturepack", mc / "mods"},
      {"minecraft", "", mc / "mods"},
      {"minecraft2", std::nullopt, std::nullopt},
      {" minecraft", std::nullopt, std::nullopt},
      {"GMOD", "shader", addons},
      {"GarrysMod", std::nullopt, addons},
      {"Garry's Mod", "mod", addons},
      {"GARRY'S MOD", "mod", addons},
      {"gmod13", std::nullopt, std::nullopt},
      {"garrys-mod", std::nullopt, std::nullopt},
      {"fivem", "shader", std::nullopt},  // no Linux client
      {"valheim", std::nullopt, std::nullopt},
      {"rust", std::nullopt, std::nullopt},
      {"v-rising", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " / " + std::string(c.category.value_or("(none)")));
    EXPECT_EQ(client_content_dir(c.engine, c.category), c.expected);
  }
}

// The same category rule under a Minecraft server's install folder, with no home folder needed; other
// engines load from the install folder itself.
TEST_F(ContentDirsTest, ServerContentSubfolder) {
  // Removing HOME shows that the result does not depend on it.
  ScopedEnv no_home("HOME", std::nullopt);
  using S = std::optional<std::string_view>;
  struct Case {
    std::string_view engine;
    S category;
    S expected;
  };
  const Case cases[] = {
      {"minecraft", std::nullopt, "mods"},   {"Minecraft", "mod", "mods"},
      {"minecraft", "shader", "shaderpacks"}, {"minecraft", "texture-pack", "resourcepacks"},
      {"minecraft", "Shader", "mods"},       {"gmod", std::nullopt, std::nullopt},
      {"fivem", "mod", std::nullopt},        {"minecraft2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_content_subfolder(c.engine, c.category), c.expected) << c.engine;
}

TEST_F(ContentDirsTest, MinecraftNeedsAUtf8Home) {
  EXPECT_EQ(minecraft_dir(), home_ / ".minecraft");  // not created, not tested
  {
    // The byte FF cannot occur in UTF-8. The inner scope puts the old HOME back before the next
    // override is made.
    ScopedEnv home("HOME", (dir_ / "h\xFF").string());
    EXPECT_EQ(minecraft_dir(), std::nullopt);
    EXPECT_EQ(client_content_dir("minecraft", std::nullopt), std::nullopt);
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(minecraft_dir(), std::nullopt);
}

TEST_F(ContentDirsTest, GarrysModAddons) {
  EXPECT_EQ(gmod_addons_dir(), std::nullopt);  // no Steam

  // The library is reached through a link, and the results below are expected under the link's
  // path, not the real one.
  const fs::path root = linked_root();
  const fs::path link_root = home_ / ".steam" / "root";
  // Steam without Garry's Mod: the root's path, though it does not exist.
  EXPECT_EQ(gmod_addons_dir(), link_root / kAddons);

  const fs::path first = make_library(dir_ / "lib1");
  const fs::path second = make_library(dir_ / "lib2");
  write_library_file(root, testing::library_folders_vdf({root.string(), first.string(), second.string()}));
  // Only the second library has the folder now, so it wins over the root and the first library,
  // which are listed before it.
  fs::create_directories(second / kAddons);
  EXPECT_EQ(gmod_addons_dir(), second / kAddons);
  fs::create_directories(root / kAddons);
  EXPECT_EQ(gmod_addons_dir(), link_root / kAddons);  // the root comes first, as built
}

// For Garry's Mod one folder is reported both as mods and as addons. Engines without known client
// paths get an object with all its fields empty, not an error.
TEST_F(ContentDirsTest, GameClientPathsPerEngine) {
  const fs::path mc = home_ / ".minecraft";
  const fs::path addons = make_library(xdg_ / "Steam") / kAddons;
  struct Case {
    std::string_view engine;
    GameClientPaths expected;
  };
  const Case cases[] = {
      {"Minecraft", {(mc / "mods").string(), (mc / "resourcepacks").string(), (mc / "shaderpacks").string(), {}, {}}},
      {"garry's mod", {addons.string(), {}, {}, addons.string(), {}}},
      {"gmod", {addons.string(), {}, {}, addons.string(), {}}},
      {"fivem", {}},
      {"valheim", {}},
      {"minecraft2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const GameClientPaths got = game_client_paths(c.engine);
    // Compared field by field, so that a failure names the path that differs.
    EXPECT_EQ(got.mods, c.expected.mods);
    EXPECT_EQ(got.resource_packs, c.expected.resource_packs);
    EXPECT_EQ(got.shaders, c.expected.shaders);
    EXPECT_EQ(got.addons, c.expected.addons);
    EXPECT_EQ(got.plugins, c.expected.plugins);
  }
}

}  // namespace
}  // namespace quilm::client
