/*
 * Takes pack files from manifest path to finished file: a path is split into category and file
 * name, turned into a target below .minecraft, then written, either in pieces with a size and
 * digest check or atomically through a temporary file. The disk tests share a fixture that points
 * HOME at a temporary folder, so targets derived from HOME land there. Several of them check the
 * folder's listing as well as the target's content, since a leftover temporary file would show
 * only in the listing.
 */
#include "packs/pack_files.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "packs/guarded_download.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quilm::packs {
namespace {

namespace fs = std::filesystem;
using quilm::testing::read_file;
using quilm::testing::ScopedEnv;
using quilm::testing::TempDir;
using quilm::testing::write_file;

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, so each char goes through
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Size and digest are both taken from content, so the entry describes exactly those bytes; a test
// that wants a mismatch changes one field of a copy.
PackFile entry_for(std::string_view content, std::string path = "mods/a.jar") {
  return PackFile{.path = std::move(path), .name = "A", .size = content.size(), .sha512 = base::sha512_hex(content)};
}

// Files under the temp folder's contents, names only.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted to compare equal with a
  // literal list.
  std::ranges::sort(names);
  return names;
}

TEST(SplitPackPath, FoldersAndFileNames) {
  struct Case {
    std::string_view path;
    std::optional<std::pair<std::string_view, std::string_view>> expected;
  };
  // Two dots anywhere in the file name refuse the path, even inside "a..b.jar", while one leading
  // dot passes. Folder names are matched with case, and a second folder level is refused. The NUL
  // case states its length, 15, so that the part after the NUL reaches the function.
  const Case cases[] = {
      {"mods/sodium.jar", std::pair{"mod", "sodium.jar"}},
      {"shaderpacks/pack.zip", std::pair{"shader", "pack.zip"}},
      {"resourcepacks/r p.zip", std::pair{"resource-pack", "r p.zip"}},
      {"mods/.hidden", std::pair{"mod", ".hidden"}},
      {"mods/", std::nullopt},
      {"mods/.", std::nullopt},
      {"mods/..", std::nullopt},
      {"mods/..jar", std::nullopt},
      {"mods/a..b.jar", std::nullopt},
      {"mods/sub/x.jar", std::nullopt},
      {"mods/a\\b.jar", std::nullopt},
      {std::string_view("mods/a.jar\0.zip", 15), std::nullopt},
      {"Mods/x.jar", std::nullopt},
      {"config/x.txt", std::nullopt},
      {"/mods/x.jar", std::nullopt},
      {"mods", std::nullopt},
      {"x.jar", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_pack_path(c.path);
    // A mismatch ends the test here, so the dereferences below run only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->category, c.expected->first);
      EXPECT_EQ(got->file_name, c.expected->second);
    }
  }
}

class PackFilesTest : public ::testing::Test {
 protected:
  // Declaration order matters: home_ must exist before env_ and mc_, which are initialised from
  // its path, and env_ is destroyed before the folder is.
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  fs::path mc_ = home_.path() / ".minecraft";
};

TEST_F(PackFilesTest, TargetsInTheMinecraftFolders) {
  EXPECT_EQ(pack_file_target("mods/a.jar"), mc_ / "mods" / "a.jar");
  EXPECT_EQ(pack_file_target("shaderpacks/pack.zip"), mc_ / "shaderpacks" / "pack.zip");
  EXPECT_EQ(pack_file_target("resourcepacks/r.zip"), mc_ / "resourcepacks" / "r.zip");
  EXPECT_EQ(pack_file_target("mods/../a.jar"), std::nullopt);
  // Hides the fixture's HOME for the rest of the test: without it even a valid path has no target.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(pack_file_target("shaderpacks/pack.zip"), std::nullopt);
}

TEST_F(PackFilesTest, StreamedWritesReplaceTheTargetOnlyWithTheFilesBytes) {
  const std::string content = "mod bytes";
  const PackFile file = entry_for(content);
  PackFile upper_digest = file;
  upper_digest.sha512 = upper(file.sha512);
  PackFile short_digest = file;
  // One hex digit fewer than the 128 of a SHA-512 digest, so even the correct bytes are refused.
  short_digest.sha512.pop_back();
  PackFile longer = file;
  // Claims 10 bytes with the digest of the 9-byte content. Writing "mod bytes!" then agrees in
  // size, leaving the digest to refuse it.
  longer.size += 1;
  const struct {
    const char* what;
    // A reference, so the entries above must outlive the table.
    const PackFile& file;
    std::vector<std::string> pieces;
    bool replaced;
  } cases[] = {
      {"in pieces", file, {"mod ", "", "bytes"}, true},
      {"upper-case digest", upper_digest, {content}, true},
      {"short digest", short_digest, {content}, false},
      {"one byte more", file, {content, "!"}, false},
      {"same size, other bytes", file, {"mod bytez"}, false},
      {"digest of other bytes", longer, {content + "!"}, false},
      {"one byte less", file, {"mod byte"}, false},
  };
  const fs::path mods = mc_ / "mods";
  for (const auto& c : cases) {
    // Every case starts from an old file, which shows whether a refused write left the target
    // untouched.
    write_file(mods / "a.jar", "old");
    PackFileWrite write(mods / "a.jar", c.file);
    for (const auto& piece : c.pieces) write.add(piece);
    EXPECT_EQ(write.finish(), c.replaced) << c.what;
    EXPECT_EQ(read_file(mods / "a.jar"), c.replaced ? content : "old") << c.what;
    EXPECT_EQ(names_in(mods), std::vector<std::string>{"a.jar"}) << c.what;
  }

  // An empty file is written without a piece; a write that fails counts only for the file's own bytes.
  PackFileWrite empty(mods / "empty.jar", entry_for(""));
  EXPECT_EQ(empty.finish(), true);
  EXPECT_EQ(read_file(mods / "empty.jar"), "");
  // A regular file used as a folder makes the write fail whatever the bytes are.
  write_file(home_.path() / "plain", "x");
  PackFileWrite blocked(home_.path() / "plain" / "a.jar", file);
  blocked.add(content);
  const auto failed = blocked.finish();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  // Nine bytes again, but not the file's: finish() reports the mismatch as false instead of the
  // disk error.
  PackFileWrite blocked_other(home_.path() / "plain" / "a.jar", file);
  blocked_other.add("mod bytez");
  EXPECT_EQ(blocked_other.finish(), false);
}

TEST_F(PackFilesTest, FilesMatchBySizeThenDigest) {
  const std::string content = "mod bytes";
  const PackFile file = entry_for(content);
  PackFile upper_digest = file;
  upper_digest.sha512 = upper(file.sha512);

  const fs::path target = mc_ / "mods" / "a.jar";
  EXPECT_FALSE(file_matches_pack_entry(target, file));  // missing
  write_file(target, content);
  EXPECT_TRUE(file_matches_pack_entry(target, file));
  EXPECT_TRUE(file_matches_pack_entry(target, upper_digest));
  // Ten bytes against a size of 9, so the size alone settles it. The next content has 9 bytes
  // again, so there the digest has to tell them apart.
  write_file(target, content + "!");
  EXPECT_FALSE(file_matches_pack_entry(target, file));
  write_file(target, "mod bytez");
  EXPECT_FALSE(file_matches_pack_entry(target, file));
  PackFile empty = entry_for("");
  EXPECT_FALSE(file_matches_pack_entry(mc_ / "mods", empty));  // a folder
  write_file(mc_ / "mods" / "empty.jar", "");
  EXPECT_TRUE(file_matches_pack_entry(mc_ / "mods" / "empty.jar", empty));
}

TEST_F(PackFilesTest, ManualDownloadEntries) {
  const ModrinthSource modrinth{"iris", "1.7", "https://cdn.modrinth.com/iris.jar"};
  const CurseForgeSource curseforge{1, 2, std::nullopt, "https://www.curseforge.com/minecraft/mc-mods/x", false};
  const std::string mods = (mc_ / "mods").string();
  struct Case {
    PackFile file;
    ManualDownload expected;
  };
  // The CurseForge page wins when both sources are present; with Modrinth alone the page is built
  // from the project, and without a source it stays empty. A nested path such as mods/x/y.jar
  // leaves file name and folder empty but keeps name and page.
  const Case cases[] = {
      {{.path = "mods/iris.jar", .name = "Iris", .modrinth = modrinth, .curseforge = curseforge},
       {"Iris", "iris.jar", "https://www.curseforge.com/minecraft/mc-mods/x", mods}},
      {{.path = "mods/iris.jar", .name = "Iris", .modrinth = modrinth},
       {"Iris", "iris.jar", "https://modrinth.com/project/iris", mods}},
      {{.path = "shaderpacks/s.zip", .name = "S"}, {"S", "s.zip", "", (mc_ / "shaderpacks").string()}},
      {{.path = "mods/x/y.jar", .name = "Bad", .modrinth = modrinth}, {"Bad", "", "https://modrinth.com/project/iris", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(manual_download_entry(c.file), c.expected) << c.file.path;

  ScopedEnv no_home("HOME", std::nullopt);
  // The file name still comes from the path; the folder is what needs HOME.
  EXPECT_EQ(manual_download_entry(cases[2].file), (ManualDownload{"S", "s.zip", "", ""}));
}

TEST_F(PackFilesTest, AtomicWritesCreateFoldersAndLeaveNoTemporaryFile) {
  const fs::path target = mc_ / "mods" / "sodium.jar";
  ASSERT_TRUE(write_file_atomic(target, "first").has_value());
  ASSERT_TRUE(write_file_atomic(target, "second").has_value());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"sodium.jar"});

  EXPECT_EQ(write_file_atomic("sodium.jar", "x"), std::unexpected("No parent folder"));

  // A folder where the target should go: the rename fails and the temporary file goes again.
  fs::create_directories(mc_ / "mods" / "taken.jar" / "inside");
  auto into_folder = write_file_atomic(mc_ / "mods" / "taken.jar", "x");
  ASSERT_FALSE(into_folder.has_value());
  EXPECT_EQ(into_folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(mc_ / "mods"), (std::vector<std::string>{"sodium.jar", "taken.jar"}));

  // A file where a parent folder should be.
  write_file(home_.path() / "plain", "x");
  auto no_folder = write_file_atomic(home_.path() / "plain" / "a.jar", "x");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_NE(no_folder.error().find("(os error "), std::string::npos) << no_folder.error();
}

TEST_F(PackFilesTest, TemporaryNamesNeverMeetOrFollowLinks) {
  // a.jar and a.zip written at the same time in one folder: both arrive whole.
  const fs::path mods = mc_ / "mods";
  auto jar = AtomicFile::create(mods / "a.jar");
  auto zip = AtomicFile::create(mods / "a.zip");
  ASSERT_TRUE(jar.has_value() && zip.has_value());
  // If the temporary name only replaced the extension, both targets would use a.quilm-part and the
  // two open files would overwrite each other.
  EXPECT_NE(jar->temporary_path(), zip->temporary_path());
  EXPECT_TRUE(jar->temporary_path().filename().string().ends_with(".quilm-part"));
  ASSERT_TRUE(jar->write("jar ").has_value());
  ASSERT_TRUE(zip->write("zip ").has_value());
  ASSERT_TRUE(jar->write("bytes").has_value());
  ASSERT_TRUE(zip->write("bytes").has_value());
  // Committed in the opposite order to creation, after interleaved writes, so neither file may
  // rely on the other being finished.
  ASSERT_TRUE(zip->commit().has_value());
  ASSERT_TRUE(jar->commit().has_value());
  EXPECT_EQ(read_file(mods / "a.jar"), "jar bytes");
  EXPECT_EQ(read_file(mods / "a.zip"), "zip bytes");

  // Links named as older temporary files are left alone and nothing is written through them.
  const fs::path outside = home_.path() / "outside.txt";
  write_file(outside, "keep");
  fs::create_symlink(outside, mods / "b.quilm-part");
  fs::create_symlink(outside, mods / "b.jar.quilm-part");
  ASSERT_TRUE(write_file_atomic(mods / "b.jar", "new").has_value());
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(mods / "b.jar"), "new");

  // An unfinished file removes its temporary file.
  fs::path left;
  {
    // The inner scope ends without commit(), so destruction has to clean up; left keeps the path
    // for the check afterwards.
    auto unfinished = AtomicFile::create(mods / "c.jar");
    ASSERT_TRUE(unfinished.has_value());
    ASSERT_TRUE(unfinished->write("half").has_value());
    left = unfinished->temporary_path();
    EXPECT_TRUE(fs::exists(left));
  }
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(mods / "c.jar"));
}

}  // namespace
}  // namespace quilm::packs
