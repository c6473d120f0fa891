/*
 * Checks how installed games are found: the order of the Steam roots, the libraries listed in a
 * root's library file, links, engine names and the cache of hits. The tests build Steam trees on
 * disk and compare the returned text. Hits stay cached and misses do not, so a test that changes
 * the tree has to clear the cache before it asks again for an engine already found.
 */
#include "client/detection.h"

#include <gtest/gtest.h>

#include "client/steam_tree.h"
#include "support/caches.h"

namespace quilm::client {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Two forms of an expected path: as written, or with links resolved. Steam folders are reported
// resolved and the Minecraft folder as built.
class DetectionTest : public testing::SteamTreeTest {
 protected:
  static std::optional<std::string> text(const fs::path& p) { return p.string(); }
  // canonical() throws when the path does not exist, so the folder has to be created before this
  // is called.
  static std::optional<std::string> resolved(const fs::path& p) { return fs::canonical(p).string(); }
};

// Starts with the root that is searched last and adds one of higher rank in each step. The earlier
// installs stay in place, so each new result shows that the added root comes first.
TEST_F(DetectionTest, SteamRootsInOrder) {
  const fs::path flatpak = home_ / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  install_game(make_library(flatpak), "ARK");
  EXPECT_EQ(detect_engine_folder("ark"), resolved(flatpak / "steamapps" / "common" / "ARK"));

  // XDG_DATA_HOME/Steam comes before the Flatpak. Misses are not cached, hits are: clear between steps.
  testing::clear_detection_cache();
  install_game(make_library(xdg_ / "Steam"), "ARK");
  EXPECT_EQ(detect_engine_folder("ark"), resolved(xdg_ / "Steam" / "steamapps" / "common" / "ARK"));

  // ~/.steam/steam before it; a dangling ~/.steam/root is passed over.
  testing::clear_detection_cache();
  fs::create_directories(home_ / ".steam");
  fs::create_directory_symlink(dir_ / "nowhere", home_ / ".steam" / "root");
  install_game(make_library(home_ / ".steam" / "steam"), "ARK");
  EXPECT_EQ(detect_engine_folder("ark"), resolved(home_ / ".steam" / "steam" / "steamapps" / "common" / "ARK"));

  // Without XDG_DATA_HOME the data folder is ~/.local/share.
  testing::clear_detection_cache();
  // This root would win again if it stayed.
  fs::remove_all(home_ / ".steam");
  // The install under the old XDG_DATA_HOME is still on disk but no longer searched. The Flatpak
  // one still is, so the next check also places ~/.local/share before it.
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  install_game(make_library(home_ / ".local" / "share" / "Steam"), "ARK");
  EXPECT_EQ(detect_engine_folder("ark"), resolved(home_ / ".local" / "share" / "Steam" / "steamapps" / "common" / "ARK"));
}

TEST_F(DetectionTest, LinkedRootGivesResolvedFolders) {
  const fs::path real_root = linked_root();
  const fs::path library = make_library(dir_ / "games");
  fs::create_directory_symlink(library, dir_ / "games-link");
  // The second library is listed by its link, yet the folder found in it is expected under the
  // real path.
  write_library_file(real_root, testing::library_folders_vdf({real_root.string(), (dir_ / "games-link").string()},
                                                             true, true));
  install_game(real_root, "Valheim");
  install_game(library, "7 Days To Die");
  // A game folder that is itself a link is reported by its target.
  fs::create_directories(dir_ / "elsewhere" / "Palworld");
  fs::create_directory_symlink(dir_ / "elsewhere" / "Palworld", library / "steamapps" / "common" / "Palworld");

  EXPECT_EQ(detect_engine_folder("valheim"), text(fs::canonical(real_root) / "steamapps" / "common" / "Valheim"));
  EXPECT_EQ(detect_engine_folder("7dtd"), text(fs::canonical(library) / "steamapps" / "common" / "7 Days To Die"));
  EXPECT_EQ(detect_engine_folder("palworld"), text(fs::canonical(dir_ / "elsewhere" / "Palworld")));
}

TEST_F(DetectionTest, FirstLibraryWinsAndLibraryFileQuirks) {
  const fs::path root = make_library(xdg_ / "Steam");
  const fs::path first = make_library(dir_ / "lib1");
  const fs::path second = make_library(dir_ / "lib2");
  write_library_file(root, testing::library_folders_vdf({root.string(), first.string(), second.string()}));
  // Installed in reverse order, so the result must come from the order in the library file and not
  // from the age of the folders.
  install_game(second, "VRising");
  install_game(first, "VRising");
  EXPECT_EQ(detect_engine_folder("vrising"), resolved(first / "steamapps" / "common" / "VRising"));

  // Libraries named only by the old format, or by "Path" keys, are not searched.
  install_game(second, "The Forest");
  write_library_file(root, "\"LibraryFolders\"\n{\n\t\"1\"\t\t\"" + second.string() + "\"\n}\n\"Path\" \"" +
                               second.string() + "\"\n");
  EXPECT_EQ(detect_engine_folder("forest"), std::nullopt);
  // Nor those of a file that is not UTF-8.
  write_library_file(root, testing::library_folders_vdf({second.string()}) + "\"label\" \"\xC3\x28\"\n");
  // The byte C3 opens a two-byte sequence and 28 cannot continue it, so the text is not valid
  // UTF-8. The library entry itself is well formed, yet it is not used.
  EXPECT_EQ(detect_engine_folder("forest"), std::nullopt);
  // The same entry without the bad line is found. No cache clearing is needed, as the earlier
  // searches were misses.
  write_library_file(root, testing::library_folders_vdf({second.string()}));
  EXPECT_EQ(detect_engine_folder("forest"), resolved(second / "steamapps" / "common" / "The Forest"));
}

// An engine is found by its own name and not by its folder's: "gmod" finds GarrysMod, "garrysmod"
// finds nothing. Rust and FiveM are on disk and still give no result.
TEST_F(DetectionTest, NamesAndTheCache) {
  const fs::path root = make_library(xdg_ / "Steam");
  const fs::path ark = install_game(root, "ARK");
  install_game(root, "GarrysMod");
  install_game(root, "Rust");
  install_game(root, "FiveM");
  fs::create_directories(home_ / "FiveM");

  struct Case {
    std::string_view name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ARK", resolved(ark)},
      {"aRk", resolved(ark)},
      {"gmod", resolved(root / "steamapps" / "common" / "GarrysMod")},
      {"GarrysMod", std::nullopt},
      {"garrysmod", std::nullopt},
      {"rust", std::nullopt},
      {"fivem", std::nullopt},
      {"sons-of-the-forest", std::nullopt},
      {"\xC3\x84RK", std::nullopt},  // Ä is not lower-cased
      {" ark", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_engine_folder(c.name), c.expected);
  }

  // A hit outlives the uninstall; every letter case shares the entry.
  const auto ark_found = resolved(ark);
  fs::remove_all(ark);
  // "Ark" was not asked for before, so this answer comes from the entry stored under another
  // letter case.
  EXPECT_EQ(detect_engine_folder("Ark"), ark_found);
  // A miss is searched again and found once installed.
  EXPECT_EQ(detect_engine_folder("palworld"), std::nullopt);
  const fs::path palworld = install_game(root, "Palworld");
  EXPECT_EQ(detect_engine_folder("palworld"), resolved(palworld));
}

TEST_F(DetectionTest, Minecraft) {
  EXPECT_EQ(detect_engine_folder("minecraft"), std::nullopt);
  // A file counts as well as a folder; found once, a later removal goes unnoticed.
  fs::create_directories(dir_ / "mc");
  fs::create_directory_symlink(dir_ / "mc", home_ / ".minecraft");
  EXPECT_EQ(detect_engine_folder("MineCraft"), text(home_ / ".minecraft"));  // as built, not resolved
  // Removes the link alone, not the folder behind it.
  fs::remove(home_ / ".minecraft");
  EXPECT_EQ(detect_engine_folder("minecraft"), text(home_ / ".minecraft"));
  EXPECT_EQ(detect_engine_folder("minecraft2"), std::nullopt);

  // HOME as bytes: a folder name that is not UTF-8 is found, its text made lossy.
  testing::clear_detection_cache();
  // The byte FF is not valid UTF-8. The folder is searched by its raw bytes, and in the returned
  // text the byte becomes EF BF BD, the replacement character.
  const fs::path odd_home = dir_ / "h\xFF";
  fs::create_directories(odd_home / ".minecraft");
  ScopedEnv home("HOME", odd_home.string());
  EXPECT_EQ(detect_engine_folder("minecraft"), (dir_ / "h\xEF\xBF\xBD" / ".minecraft").string());

  // Without this the hit from the odd home would be returned again, even with HOME unset.
  testing::clear_detection_cache();
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(detect_engine_folder("minecraft"), std::nullopt);
}

// The result follows a fixed engine order, whatever the order of installation: The Forest is
// installed first here and comes last. Rust is installed too but is not among the engines
// reported.
TEST_F(DetectionTest, AllFoldersInOrder) {
  EXPECT_TRUE(detect_all_game_folders().empty());
  fs::create_directories(home_ / ".minecraft");
  ASSERT_EQ(detect_all_game_folders().size(), 1u);  // no Steam: Minecraft at most

  const fs::path root = make_library(xdg_ / "Steam");
  for (const char* folder : {"The Forest", "GarrysMod", "ARK", "Palworld", "Rust"}) install_game(root, folder);
  // Copied into pairs, so that order, engines and paths are compared in one step.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& found : detect_all_game_folders()) got.emplace_back(found.engine, found.path);
  const fs::path common = fs::canonical(root) / "steamapps" / "common";
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"minecraft", (home_ / ".minecraft").string()},
                     {"ark", (common / "ARK").string()},
                     {"palworld", (common / "Palworld").string()},
                     {"gmod", (common / "GarrysMod").string()},
                     {"forest", (common / "The Forest").string()},
                 }));
}

}  // namespace
}  // namespace quilm::client
