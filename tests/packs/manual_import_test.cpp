/*
 * Checks how files the user downloaded by hand are copied into the game's folders and how those
 * still missing are listed. The fixture points HOME and the config folder into a temporary
 * directory, so Downloads and .minecraft both live there. The tests call the importer with a given
 * folder first, and then through the entry point that finds the pack in the cache and the
 * Downloads folder from the user's settings.
 */
#include "packs/manual_import.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quilm::packs {
namespace {

namespace fs = std::filesystem;
using quilm::testing::read_file;
using quilm::testing::ScopedEnv;
using quilm::testing::TempDir;
using quilm::testing::write_file;

// Size and digest come from the content, so a file written with the same content is a match. The
// display name is "File " plus the content, and the Modrinth project is "proj" for each file.
PackFile pack_file(std::string path, std::string_view content, std::string side = "both", bool optional = false) {
  return {.path = std::move(path),
          .name = "File " + std::string(content),
          .side = std::move(side),
          .optional = optional,
          .size = content.size(),
          .sha512 = base::sha512_hex(content),
          .modrinth = ModrinthSource{"proj", "1", "https://cdn.modrinth.com/x"}};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  return names;
}

class ManualImportTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(downloads_); }

  // Declared first because the members below take their paths from it, and members are initialised
  // in order of declaration.
  TempDir home_;
  ScopedEnv env_home_{"HOME", home_.path().string()};
  // Set as well as HOME, so that a value from the real environment cannot lead the lookup to the
  // user's own settings.
  ScopedEnv env_config_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  fs::path downloads_ = home_.path() / "Downloads";
  fs::path mods_ = home_.path() / ".minecraft" / "mods";
};

TEST_F(ManualImportTest, CopiesMatchingDownloadsAndListsTheRest) {
  Pack pack{.format = 1, .id = "p"};
  pack.files = {
      pack_file("mods/installed.jar", "installed"),
      pack_file("mods/missing-a.jar", "missing-a"),
      pack_file("mods/good.jar", "good"),
      pack_file("mods/wrong.jar", "wrong"),
      pack_file("mods/server.jar", "server", "server"),
      pack_file("mods/optional.jar", "optional", "both", true),
      pack_file("config/none.txt", "none"),  // no target: passed over
      pack_file("shaderpacks/missing-b.zip", "missing-b"),
  };
  // Index 7 is missing-b.zip. Without a Modrinth source it has no page to link to, so its entry is
  // listed with an empty page.
  pack.files[7].modrinth.reset();
  write_file(mods_ / "installed.jar", "installed");
  write_file(mods_ / "wrong.jar", "old");
  write_file(downloads_ / "good.jar", "good");
  // Both texts have five bytes, so the size check passes and the digest has to reject the file.
  write_file(downloads_ / "wrong.jar", "wronG");  // right size, one byte different
  write_file(downloads_ / "server.jar", "server");
  write_file(downloads_ / "optional.jar", "optional");
  // The installed copy is already right, so this different download of the same name must be
  // neither copied nor reported.
  write_file(downloads_ / "installed.jar", "something else");

  const auto first = import_pack_downloads(pack, downloads_);
  // good.jar is the only import: server.jar and optional.jar also match their downloads, but
  // server-side and optional files are passed over, neither copied nor listed.
  EXPECT_EQ(first.imported, 1u);
  const std::string mods = mods_.string();
  const std::vector<ManualDownload> missing{
      {"File missing-a", "missing-a.jar", "https://modrinth.com/project/proj", mods},
      {"File wrong", "wrong.jar", "https://modrinth.com/project/proj", mods},
      {"File missing-b", "missing-b.zip", "", (home_.path() / ".minecraft" / "shaderpacks").string()},
  };
  // The missing files come in the order of the pack, each with the folder it belongs in.
  EXPECT_EQ(first.missing, missing);
  EXPECT_EQ(read_file(mods_ / "good.jar"), "good");
  EXPECT_EQ(read_file(mods_ / "wrong.jar"), "old");
  EXPECT_EQ(read_file(mods_ / "installed.jar"), "installed");
  EXPECT_EQ(read_file(downloads_ / "good.jar"), "good");  // copied, not moved
  EXPECT_EQ(names_in(mods_), (std::vector<std::string>{"good.jar", "installed.jar", "wrong.jar"}));

  // The user fetches the right file; the one in place is neither counted nor listed again.
  write_file(downloads_ / "wrong.jar", "wrong");
  // The older wrong.jar in the mods folder is replaced now that a matching download exists.
  const auto second = import_pack_downloads(pack, downloads_);
  EXPECT_EQ(second.imported, 1u);
  EXPECT_EQ(second.missing, (std::vector<ManualDownload>{missing[0], missing[2]}));
  EXPECT_EQ(read_file(mods_ / "wrong.jar"), "wrong");
  const auto third = import_pack_downloads(pack, downloads_);
  // A repeated import finds both copied files in place and counts neither; the two missing files
  // are still listed.
  EXPECT_EQ(third.imported, 0u);
  EXPECT_EQ(third.missing.size(), 2u);

  EXPECT_EQ(manual_import_result_json(second),
            R"({"imported":1,"missing":[{"name":"File missing-a","fileName":"missing-a.jar",)"
            R"("page":"https://modrinth.com/project/proj","folder":")" + mods + R"("},)"
            R"({"name":"File missing-b","fileName":"missing-b.zip","page":"","folder":")" +
                (home_.path() / ".minecraft" / "shaderpacks").string() + R"("}]})");
}

// A folder named like the file and a file of 12 bytes where 3 are expected both count as missing,
// while the symbolic link is followed to its target.
TEST_F(ManualImportTest, DownloadsThatAreNoPlainFileOfTheRightSizeAreNotRead) {
  Pack pack{.format = 1, .id = "p"};
  pack.files = {pack_file("mods/dir.jar", "dir"), pack_file("mods/big.jar", "big"), pack_file("mods/link.jar", "link")};
  fs::create_directories(downloads_ / "dir.jar");
  write_file(downloads_ / "big.jar", "big and more");
  write_file(home_.path() / "elsewhere", "link");
  fs::create_symlink(home_.path() / "elsewhere", downloads_ / "link.jar");  // a link to the right bytes is taken
  const auto result = import_pack_downloads(pack, downloads_);
  EXPECT_EQ(result.imported, 1u);
  ASSERT_EQ(result.missing.size(), 2u);
  EXPECT_EQ(result.missing[0].file_name, "dir.jar");
  EXPECT_EQ(result.missing[1].file_name, "big.jar");
}

// The steps build on each other: first no cached pack, then a pack with the default folder, then a
// folder named in the settings, and last no home at all.
TEST_F(ManualImportTest, NeedsACachedPackAndADownloadsFolder) {
  write_file(downloads_ / "a.jar", "a");
  // a.jar is already waiting in Downloads, so the error comes from the pack missing in the cache
  // and not from an empty folder.
  EXPECT_EQ(import_manual_downloads("import-test"),
            std::unexpected("Press Connect first so QUILM can read the pack list"));

  Pack pack{.format = 1, .id = "p"};
  pack.files = {pack_file("mods/a.jar", "a"), pack_file("mods/b.jar", "b")};
  pack_cache_store("import-test", pack);
  auto result = import_manual_downloads("import-test");
  ASSERT_TRUE(result.has_value()) << result.error();
  // Only a.jar has been downloaded so far, which leaves b.jar as the one missing file.
  EXPECT_EQ(result->imported, 1u);
  EXPECT_EQ(result->missing.size(), 1u);

  // The folder the user's folder settings name.
  write_file(home_.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  write_file(home_.path() / "Fetched" / "b.jar", "b");
  result = import_manual_downloads("import-test");
  ASSERT_TRUE(result.has_value()) << result.error();
  // b.jar exists only in the Fetched folder, so importing it shows that the setting took the place
  // of Downloads. a.jar is in place from before and is not counted.
  EXPECT_EQ(result->imported, 1u);
  EXPECT_EQ(result->missing.size(), 0u);

  // These overrides last until the end of the test and hide the fixture's values, leaving nothing
  // to derive a folder from.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(import_manual_downloads("import-test"), std::unexpected("No Downloads folder found"));
}

}  // namespace
}  // namespace quilm::packs
