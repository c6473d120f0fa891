/*
 * Tests the reading of Steam's library list in three stages: taking "path" values out of the text,
 * turning them into existing library folders, and searching those folders in order for a relative
 * path. The disk tests build their trees in a temporary folder and write the list below the root's
 * steamapps folder, where the lookup reads it. The root heads each expected list, even when the
 * file adds nothing.
 */
#include "client/steam_libraries.h"

#include <gtest/gtest.h>

#include "client/steam_tree.h"

namespace quilm::client {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using Values = std::vector<std::string>;

TEST(LibraryPathValues, Lines) {
  struct Case {
    const char* name;
    std::string text;
    Values expected;
  };
  // Values are taken line by line, without regard to the enclosing blocks: after white space or a
  // byte-order mark, the line must begin with exactly "path" in quotes. Backslashes are joined in
  // pairs from the left, so three become two: one from the pair and one left over. A lone carriage
  // return does not end a line, but at the end of one it is trimmed as white space.
  const Case cases[] = {
      {"current layout with BOM and CRLF",
       testing::library_folders_vdf({"/home/u/.local/share/Steam", "/mnt/games"}, true, true),
       {"/home/u/.local/share/Steam", "/mnt/games"}},
      {"BOM right before the key", "\xEF\xBB\xBF\"path\" \"/a\"", {"/a"}},
      {"doubled backslashes made single", R"("path"		"D:\\SteamLibrary")", {"D:\\SteamLibrary"}},
      {"three backslashes", R"("path" "a\\\b")", {"a\\\\b"}},
      {"Unicode white space around", "\xE2\x80\x83\t\"path\" \"/a\" \xC2\xA0\r\n", {"/a"}},
      {"no space before the value", "\"path\"\"/a\"", {"/a"}},
      {"key in other letter case", "\"Path\" \"/a\"\n\"PATH\" \"/b\"", {}},
      {"longer key", "\"pathx\" \"/a\"\n\"paths\" \"/b\"", {}},
      {"key not first on the line", "x \"path\" \"/a\"", {}},
      {"unquoted key", "path \"/a\"", {}},
      {"missing closing quote", "\"path\" \"/a", {}},
      {"no value", "\"path\"", {}},
      {"empty value", "\"path\" \"\"", {""}},
      {"carriage return inside the line stays", "\t\"path\"\t\"/a\rb\"\r\r\n\"path\" \"/c\"\r\n", {"/a\rb", "/c"}},
      {"old flat format", "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1\"\n\t\"1\"\t\t\"/mnt/games\"\n}\n", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(library_path_values(c.text), c.expected);
  }
}

class SteamLibrariesTest : public testing::SteamTreeTest {};

TEST_F(SteamLibrariesTest, CurrentLayoutOnDisk) {
  // The real folder lies under the XDG data folder, while the lookup below starts from the link to
  // it. The file's first entry is therefore the root under another name and must not appear twice.
  const fs::path real_root = linked_root();
  const fs::path root = home_ / ".steam" / "root";
  const fs::path first = make_library(dir_ / "lib1");
  const fs::path second = make_library(dir_ / "lib2");
  fs::create_directory_symlink(second, dir_ / "lib2-link");
  fs::create_directory_symlink(first, dir_ / "lib1-link");
  write_library_file(real_root,
                     testing::library_folders_vdf({real_root.string(),            // the root itself, by its real path
                                                   first.string(),                //
                                                   (dir_ / "gone").string(),      // missing
                                                   (dir_ / "lib2-link").string(), // a link: kept as listed
                                                   (dir_ / "lib1-link").string(), // lib1 again, through a link
                                                   first.string() + "/."},        // lib1 again, other spelling
                                                  true, true));
  // Duplicates are found by the folder a path leads to, but the first spelling listed is what gets
  // returned. Of the six entries only lib1 and lib2-link add something.
  EXPECT_EQ(steam_libraries(root), (Paths{root, first, dir_ / "lib2-link"}));
}

TEST_F(SteamLibrariesTest, FilesThatAddNothing) {
  const fs::path root = make_library(dir_ / "Steam");
  // A real library on disk, so it would show up in the result if one of the files below were
  // accepted.
  const fs::path other = make_library(dir_ / "lib");
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  // In the UTF-8 case the path line itself is good; one bad byte on the next line discards the
  // whole file.
  const Case cases[] = {
      {"no file", std::nullopt},
      {"old flat format", "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1\"\n\t\"1\"\t\t\"" + other.string() +
                              "\"\n}\n"},
      {"not UTF-8", "\"path\" \"" + other.string() + "\"\n\"label\" \"\xFF\"\n"},
      {"keys Path and pathx", "\"Path\" \"" + other.string() + "\"\n\"pathx\" \"" + other.string() + "\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous round's file so that the "no file" state is real; removing a file that
    // is not there is no error.
    fs::remove(root / "steamapps" / "libraryfolders.vdf");
    if (c.text) write_library_file(root, *c.text);
    EXPECT_EQ(steam_libraries(root), Paths{root});
  }
  // A folder in place of the file cannot be read either.
  fs::remove(root / "steamapps" / "libraryfolders.vdf");
  fs::create_directory(root / "steamapps" / "libraryfolders.vdf");
  EXPECT_EQ(steam_libraries(root), Paths{root});
}

TEST_F(SteamLibrariesTest, FirstLibraryHoldingAPath) {
  const fs::path root = make_library(dir_ / "Steam");
  const fs::path first = make_library(dir_ / "lib1");
  const fs::path second = make_library(dir_ / "lib2");
  write_library_file(root, testing::library_folders_vdf({root.string(), first.string(), second.string()}));
  const fs::path valheim = fs::path("steamapps") / "common" / "Valheim";
  EXPECT_EQ(find_in_steam_libraries(root, valheim), std::nullopt);
  // Installed in reverse order of the list, so each new copy has to win over the later libraries
  // that still hold the game.
  install_game(second, "Valheim");
  EXPECT_EQ(find_in_steam_libraries(root, valheim), second / valheim);
  install_game(first, "Valheim");
  EXPECT_EQ(find_in_steam_libraries(root, valheim), first / valheim);
  install_game(root, "Valheim");
  EXPECT_EQ(find_in_steam_libraries(root, valheim), root / valheim);
}

}  // namespace
}  // namespace quilm::client
