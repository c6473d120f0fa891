/*
 * Unpacks tar.xz archives, well formed or damaged on purpose, into a temp folder and checks both
 * the error text and what is left on disk. The fixture supplies an archive path, an install folder
 * and a folder beside it that extraction must not touch. Tests pass members to unpack, or raw
 * stream bytes to unpack_bytes, which calls the extractor by path or by open descriptor. A refused
 * entry ends the run but earlier entries stay, so tests that unpack repeatedly clear the install
 * folder where leftovers would mislead.
 */
#include "updater/archive.h"

#include <fcntl.h>
#include <lzma.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using testing::tar_file;
using testing::tar_folder;
using testing::tar_hard_link;
using testing::tar_symlink;
using testing::TarMember;

class Extract : public ::testing::Test {
 protected:
  Extract() {
    fs::create_directories(outside);
    testing::write_file(outside / "secret.txt", "outside");
  }

  // Writes `xz_bytes` as the archive file and unpacks it into the install folder.
  std::expected<void, std::string> unpack_bytes(const std::string& xz_bytes,
                                                const std::optional<ExtractLimits>& limits = std::nullopt) {
    testing::write_file(archive, xz_bytes);
    // Without limits the archive goes through the path function and its defaults; with limits it
    // is opened here and handed to the descriptor function. Both ways are therefore covered by the
    // tests below.
    if (!limits) return extract_tar_checked(archive, install);
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    auto done = extract_tar_xz_fd(fd, install, *limits);
    ::close(fd);
    return done;
  }

  std::expected<void, std::string> unpack(const std::vector<TarMember>& members,
                                          const std::optional<ExtractLimits>& limits = std::nullopt) {
    return unpack_bytes(testing::xz(testing::make_tar(members)), limits);
  }

  // Spells a path as the error messages do: the entry name is appended as written, so a folder's
  // trailing slash stays.
  std::string in_install(std::string_view rel) const { return install.string() + "/" + std::string(rel); }

  // Must stay the first member: the three paths below are built from it, and members are
  // initialised in declaration order.
  testing::TempDir tmp;
  fs::path archive = tmp / "a.tar.xz";
  // Not created by the fixture, so a test can tell whether an extraction made it.
  fs::path install = tmp / "install";
  fs::path outside = tmp / "outside";
};

// The success text matches no error, so an extraction that wrongly succeeds shows up as a readable
// mismatch.
std::string error_of(const std::expected<void, std::string>& done) { return done ? "(success)" : done.error(); }

// Uses lstat so that a link reports itself and not its target. The mask keeps the set-id bits,
// which lets a test notice them, and a missing path gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Extract, RefusesEntryPathsThatCouldLeaveTheFolder) {
  // Windows forms count here too: a backslash separates parts, and a drive letter makes a path
  // absolute even without a slash, as in c:x.txt. a/../b.txt would stay inside the folder but is
  // refused for its `..` part. When a path is both absolute and climbing, as /../x.txt is, the
  // absolute message wins.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"../evil.txt", "Path traversal detected in tar entry: ../evil.txt"},
      {"a/../b.txt", "Path traversal detected in tar entry: a/../b.txt"},
      {"a\\..\\b.txt", "Path traversal detected in tar entry: a\\..\\b.txt"},
      {"a/..", "Path traversal detected in tar entry: a/.."},
      {"/abs.txt", "Absolute path in tar entry rejected: /abs.txt"},
      {"/../x.txt", "Absolute path in tar entry rejected: /../x.txt"},
      {"C:/x.txt", "Absolute path in tar entry rejected: C:/x.txt"},
      {"c:x.txt", "Absolute path in tar entry rejected: c:x.txt"},
      {"\\x.txt", "Absolute path in tar entry rejected: \\x.txt"},
      {"\\\\server\\share\\x.txt", "Absolute path in tar entry rejected: \\\\server\\share\\x.txt"},
      {"\\\\?\\C:\\x.txt", "Absolute path in tar entry rejected: \\\\?\\C:\\x.txt"},
  };
  for (const auto& c : cases) {
    // Without this, first.txt from the previous row would satisfy the checks below.
    fs::remove_all(install);
    EXPECT_EQ(error_of(unpack({tar_file("first.txt", "1"), tar_file(c.path, "x")})), c.message) << c.path;
    // Entries before the failing one stay; nothing of the failing one is written.
    EXPECT_EQ(testing::read_file(install / "first.txt"), "1") << c.path;
    EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1) << c.path;
  }
  // From the install folder, ../evil.txt would land here, one level up.
  EXPECT_FALSE(fs::exists(tmp / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp / "b.txt"));
}

TEST_F(Extract, HardLinkNamesPassTheSameChecks) {
  const struct {
    std::string source;
    std::string message;
  } cases[] = {
      {"/etc/passwd", "Absolute path in tar entry rejected: /etc/passwd"},
      {"../outside/secret.txt", "Path traversal detected in tar entry: ../outside/secret.txt"},
      {"C:\\x", "Absolute path in tar entry rejected: C:\\x"},
  };
  for (const auto& c : cases) {
    fs::remove_all(install);
    // The link's own name is harmless, so the error can only come from its source.
    // ../outside/secret.txt does exist, which rules out a refusal for a missing file.
    EXPECT_EQ(error_of(unpack({tar_hard_link("h", c.source)})), c.message) << c.source;
    EXPECT_FALSE(fs::exists(install / "h")) << c.source;
  }
}

TEST_F(Extract, WritesFoldersFilesAndLinksInPlace) {
  // The ./ prefix is dropped: the hard link names server/run.sh and finds the member stored as
  // ./server/run.sh. deep/er has no folder entry of its own, so its parents must be made on the
  // way. The name with 150 n's is 157 bytes in all, longer than the 100-byte name field of a tar
  // header.
  const auto done = unpack({
      tar_folder("./server/", 0755),
      tar_file("./server/run.sh", "#!/bin/sh\n", 0755),
      tar_file("server/setuid", "s", 04755),
      tar_file("server/readonly.txt", "r", 0444),
      tar_file("deep/er/file.txt", "made with its folders"),
      tar_symlink("server/abs-link", "/usr/lib/x.so"),
      tar_symlink("server/rel-link", "run.sh"),
      tar_hard_link("server/hard", "server/run.sh"),
      tar_folder("locked/", 0750),
      tar_file("long/" + std::string(150, 'n') + "/f", "long name"),
      tar_file("caf\xC3\xA9/\xE2\x82\xAC.txt", "utf-8 name"),
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_file(install / "server/run.sh"), "#!/bin/sh\n");
  // The modes expected here assume a umask that clears none of their bits, such as 022.
  EXPECT_EQ(mode_of(install / "server/run.sh"), 0755u);
  EXPECT_EQ(mode_of(install / "server/setuid"), 0755u);  // never set-id
  EXPECT_EQ(mode_of(install / "server/readonly.txt"), 0444u);
  EXPECT_EQ(testing::read_file(install / "deep/er/file.txt"), "made with its folders");
  EXPECT_EQ(fs::read_symlink(install / "server/abs-link"), "/usr/lib/x.so");  // stored unchanged
  EXPECT_EQ(fs::read_symlink(install / "server/rel-link"), "run.sh");
  // equivalent compares the files' identity, so a copy with the same bytes would not pass.
  EXPECT_TRUE(fs::equivalent(install / "server/hard", install / "server/run.sh"));
  EXPECT_EQ(mode_of(install / "locked"), 0750u);
  EXPECT_EQ(testing::read_file(install / ("long/" + std::string(150, 'n') + "/f")), "long name");
  EXPECT_EQ(testing::read_file(install / "caf\xC3\xA9/\xE2\x82\xAC.txt"), "utf-8 name");

  struct stat st {};
  ASSERT_EQ(::stat((install / "server/run.sh").c_str(), &st), 0);
  // A fixed past time: the file must not carry the moment of unpacking.
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
}

TEST_F(Extract, ReplacesExistingFilesAndLeavesOthersAlone) {
  testing::write_file(install / "config.cfg", "mine");
  testing::write_file(install / "run.sh", "old");
  // Unpacking merges into the folder: a name in the archive replaces the old file, and other names
  // are not cleaned away.
  ASSERT_TRUE(unpack({tar_file("run.sh", "new")}));
  EXPECT_EQ(testing::read_file(install / "run.sh"), "new");
  EXPECT_EQ(testing::read_file(install / "config.cfg"), "mine");
}

// Creating a link that points out is allowed; what is refused is an entry whose path goes through
// one. The error therefore names the second entry, and the link from the first is already on disk.
TEST_F(Extract, NeverWritesThroughALinkThatLeavesTheFolder) {
  // A link from the archive, then an entry through it.
  EXPECT_EQ(error_of(unpack({tar_symlink("lib", outside.string()), tar_file("lib/x.so", "x")})),
            "Tar entry resolves outside install dir: " + in_install("lib/x.so"));
  EXPECT_EQ(fs::read_symlink(install / "lib"), outside);  // links pointing out are still created
  EXPECT_FALSE(fs::exists(outside / "x.so"));

  // A relative link climbing out, and a folder entry through it.
  fs::remove_all(install);
  // From the install folder, ../outside is the same folder as the absolute target above, so both
  // spellings of the link must be caught.
  EXPECT_EQ(error_of(unpack({tar_symlink("up", "../outside"), tar_folder("up/made/")})),
            "Tar entry resolves outside install dir: " + in_install("up/made/"));
  EXPECT_FALSE(fs::exists(outside / "made"));
}

TEST_F(Extract, FollowsALinkThatStaysInside) {
  // real/up points to ../real, which seen from inside real is real itself, so real/up/g.txt ends
  // as real/g.txt. A `..` in a link's target is fine while the result stays inside, unlike a `..`
  // in an entry's name.
  ASSERT_TRUE(unpack({tar_folder("real/"), tar_symlink("alias", "real"), tar_file("alias/f.txt", "via alias"),
                      tar_symlink("real/up", "../real"), tar_file("real/up/g.txt", "via ..")}));
  EXPECT_EQ(testing::read_file(install / "real/f.txt"), "via alias");
  EXPECT_EQ(testing::read_file(install / "real/g.txt"), "via ..");
}

// The entry's last name is itself a link here, so the link is replaced and its target is left
// alone. In the tests above the link was a folder on the way, which is followed or refused.
TEST_F(Extract, ReplacesALinkAtTheFinalNameInsteadOfWritingThroughIt) {
  const fs::path victim = outside / "secret.txt";
  // From the archive, and there before the extraction.
  for (const bool from_archive : {true, false}) {
    fs::remove_all(install);
    std::vector<TarMember> members;
    if (from_archive) {
      members.push_back(tar_symlink("victim", victim.string()));
    } else {
      fs::create_directories(install);
      fs::create_symlink(victim, install / "victim");
    }
    // The mode 0600 differs from the target's, so a mode change made through the link would show
    // up below as well.
    members.push_back(tar_file("victim", "archive bytes", 0600));
    ASSERT_TRUE(unpack(members)) << from_archive;
    EXPECT_FALSE(fs::is_symlink(install / "victim"));
    EXPECT_EQ(testing::read_file(install / "victim"), "archive bytes");
    EXPECT_EQ(testing::read_file(victim), "outside");
    // The fixture created this file with 0666 less the umask, which is 0644 under the usual 022.
    EXPECT_EQ(mode_of(victim), 0644u);
  }
}

TEST_F(Extract, HardLinkSourcesAreReachedBeneathTheFolder) {
  // The source file exists, so the refusal is for the way to it through the link `out`, although
  // the entry's text has no `..` and is relative.
  EXPECT_EQ(error_of(unpack({tar_symlink("out", outside.string()), tar_hard_link("h", "out/secret.txt")})),
            "Tar entry resolves outside install dir: " + in_install("out/secret.txt"));
  EXPECT_FALSE(fs::exists(install / "h"));

  fs::remove_all(install);
  // Two cases in one archive: a source reached through a link that stays inside, and an entry
  // linked onto itself. Removing the target before linking would lose the only copy in the second
  // case.
  ASSERT_TRUE(unpack({tar_file("real/a.txt", "a"), tar_symlink("alias", "real"), tar_hard_link("h", "alias/a.txt"),
                      tar_hard_link("real/a.txt", "real/a.txt")}));
  EXPECT_TRUE(fs::equivalent(install / "h", install / "real/a.txt"));
  EXPECT_EQ(testing::read_file(install / "real/a.txt"), "a");  // linked onto itself: kept

  // The folder is not cleared, but no run has made missing.txt. The message gives the failing
  // entry first, then both ends of the link.
  EXPECT_EQ(error_of(unpack({tar_hard_link("h2", "missing.txt")})),
            "Extract failed for " + in_install("h2") + ": No such file or directory (os error 2) when hard linking " +
                in_install("missing.txt") + " to " + in_install("h2"));
}

// What the first extraction made cannot be relied on in the second: data is now a link leading
// out. Both a file beneath it and the folder entry data/ itself must be refused, the latter
// because its mode would otherwise be applied to the outside folder.
TEST_F(Extract, AFolderReplacedByALinkBetweenTwoExtractions) {
  ASSERT_TRUE(unpack({tar_folder("data/"), tar_file("data/a.txt", "a")}));
  fs::remove_all(install / "data");
  fs::create_directory_symlink(outside, install / "data");
  EXPECT_EQ(error_of(unpack({tar_file("data/b.txt", "b")})),
            "Tar entry resolves outside install dir: " + in_install("data/b.txt"));
  EXPECT_EQ(error_of(unpack({tar_folder("data/")})), "Tar entry resolves outside install dir: " + in_install("data/"));
  EXPECT_FALSE(fs::exists(outside / "b.txt"));
  EXPECT_EQ(mode_of(outside), 0755u);
}

TEST_F(Extract, AFileWhereAFolderIsNeededFails) {
  testing::write_file(install / "plain", "file");
  // As a parent on the way, a plain file gives "Not a directory"; as the folder entry itself,
  // below, it gives "File exists". The file is not replaced by a folder in either case.
  EXPECT_EQ(error_of(unpack({tar_file("plain/x.txt", "x")})),
            "Create dir failed for " + in_install("plain") + ": Not a directory (os error 20)");
  EXPECT_EQ(error_of(unpack({tar_folder("plain/")})), "Extract failed for " + in_install("plain/") +
                                                          ": File exists (os error 17) when creating dir " +
                                                          in_install("plain/"));
}

TEST_F(Extract, SparseEntriesBecomeHoles) {
  // GNU tar's own sparse format, from a file that is mostly hole.
  const fs::path source = tmp / "src";
  fs::create_directories(source);
  {
    const int fd = ::open((source / "disk.img").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // The last 4 bytes start at 67108860, so the file is exactly 64 MiB long with data only at its
    // two ends.
    ASSERT_EQ(::pwrite(fd, "tail", 4, (64 << 20) - 4), 4);
    ::close(fd);
  }
  // Needs the tar and xz commands on the machine.
  const auto packed = testing::run_process(
      {"sh", "-c", "tar --sparse -C '" + source.string() + "' -cf - disk.img | xz -1 > '" + archive.string() + "'"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  ASSERT_TRUE(extract_tar_checked(archive, install));
  const std::string bytes = testing::read_file(install / "disk.img");
  ASSERT_EQ(bytes.size(), 64u << 20);
  EXPECT_EQ(bytes.substr(0, 4), "head");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "tail");
  struct stat st {};
  ASSERT_EQ(::stat((install / "disk.img").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Less than 1 MiB may be allocated for the 64 MiB file,
  // which fails if the holes were written out as zeros.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

TEST_F(Extract, DamagedInputFails) {
  // Random bytes do not compress, so cutting the stream in half surely ends it inside big.bin's
  // data.
  const std::string good = testing::xz(testing::make_tar({tar_file("big.bin", testing::random_bytes(1 << 20))}));
  std::string bad_checksum = testing::make_tar({tar_file("a.txt", "a"), tar_file("b.txt", "b")});
  // A tar header starts with the name and keeps its checksum at offset 148, so this flips one bit
  // of a checksum digit in the second member's header.
  bad_checksum[bad_checksum.find("b.txt") + 148] ^= 1;
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"not xz", "plain text, not an archive", "Archive entry error: the file is not in the xz format"},
      {"empty file", "", "Archive entry error: the xz stream ends unexpectedly"},
      {"xz cut in a header", good.substr(0, 60), "Archive entry error: the xz stream ends unexpectedly"},
      {"xz cut in the data", good.substr(0, good.size() / 2),
       "Extract failed for " + in_install("big.bin") + ": failed to unpack `big.bin` into `" + in_install("big.bin") +
           "`"},
      {"bad tar checksum", testing::xz(bad_checksum), "Archive entry error: Damaged tar archive"},
      {"xz of something else", testing::xz("hello"), "Archive entry error: "},
  };
  // Compared as a prefix because the last row leaves the end of its message open.
  for (const auto& c : cases) {
    const std::string message = error_of(unpack_bytes(c.bytes));
    EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
  }
}

TEST_F(Extract, EmptyArchivesSucceedAndTrailingBytesAreNotRead) {
  // The first tar has no members, the second is zero bytes long. Neither counts as damaged, and
  // the install folder is not even created.
  for (const std::string& tar : {testing::make_tar({}), std::string()}) {
    EXPECT_TRUE(unpack_bytes(testing::xz(tar)));
    EXPECT_FALSE(fs::exists(install));
  }
  // One stream only: what follows its end is not decoded.
  const std::string first = testing::xz(testing::make_tar({tar_file("a.txt", "a")}));
  // A valid archive in itself, so b.txt would appear if decoding went on past the first stream.
  const std::string second = testing::xz(testing::make_tar({tar_file("b.txt", "b")}));
  EXPECT_TRUE(unpack_bytes(first + second));
  EXPECT_TRUE(unpack_bytes(first + "garbage"));
  EXPECT_TRUE(fs::exists(install / "a.txt"));
  EXPECT_FALSE(fs::exists(install / "b.txt"));
}

TEST_F(Extract, APaxPathThatIsNoUtf8IsNoPath) {
  std::string tar = testing::make_tar({tar_file("first.txt", "1"), tar_file("dir/" + std::string(120, 'a'), "x")});
  // The file name alone is 120 bytes, too long for the plain header fields, so the path is kept in
  // a pax record. "path=dir/" is 9 characters, so this replaces the first `a` after it with a byte
  // that UTF-8 never uses. The length stays the same, which keeps the record well formed.
  tar[tar.find("path=dir/") + 9] = '\xff';
  EXPECT_EQ(error_of(unpack_bytes(testing::xz(tar))),
            "Invalid entry path: Pathname can't be converted from UTF-8 to current locale.");
  EXPECT_TRUE(fs::exists(install / "first.txt"));
}

TEST_F(Extract, MissingArchiveFails) {
  EXPECT_EQ(error_of(extract_tar_checked(tmp / "nope.tar.xz", install)),
            "Open temp archive failed: No such file or directory (os error 2)");
}

// A tar whose second member declares `size` bytes and carries only `present` of them.
std::string forged_tar(std::uint64_t size, std::size_t present) {
  // The sound first member lets a test see that extraction got as far as the forged one.
  return testing::forged_tar({tar_file("first.txt", "1")}, "big.bin", size, present);
}

TEST_F(Extract, CapsRefuseBeforeWriting) {
  // 5 GiB declared, 64 KiB present: refused at the header, nothing of it written.
  EXPECT_EQ(error_of(unpack_bytes(testing::xz(forged_tar(5ull << 30, 64 << 10)))),
            "Extract failed for " + in_install("big.bin") + ": archive unpacks to more than 4294967296 bytes");
  EXPECT_TRUE(fs::exists(install / "first.txt"));
  EXPECT_FALSE(fs::exists(install / "big.bin"));

  // The total counts every file: 3 + 3 bytes pass a cap of 6, one more byte does not.
  const std::vector<TarMember> six = {tar_file("a", "aaa"), tar_file("b", "bbb")};
  EXPECT_TRUE(unpack(six, ExtractLimits{.max_total_bytes = 6}));
  // a brings the total to 3 and b would bring it to 6, over the cap of 5, so the error names b.
  EXPECT_EQ(error_of(unpack(six, ExtractLimits{.max_total_bytes = 5})),
            "Extract failed for " + in_install("b") + ": archive unpacks to more than 5 bytes");

  fs::remove_all(install);
  // Folders, links and empty files count as entries too: with a cap of 3 the link is still made
  // and the fourth entry is refused.
  const std::vector<TarMember> four = {tar_file("1", ""), tar_folder("2/"), tar_symlink("3", "1"), tar_file("4", "")};
  EXPECT_EQ(error_of(unpack(four, ExtractLimits{.max_entries = 3})),
            "Archive entry error: archive holds more than 3 entries");
  EXPECT_TRUE(fs::is_symlink(install / "3"));
  EXPECT_FALSE(fs::exists(install / "4"));
  EXPECT_TRUE(unpack(four, ExtractLimits{.max_entries = 4}));

  // The decoder's memory: preset 9 needs about 65 MiB.
  const std::string heavy = testing::xz(testing::make_tar({tar_file("a", "a")}), 9);
  EXPECT_TRUE(error_of(unpack_bytes(heavy, ExtractLimits{.decoder_memory = 1 << 20}))
                  .starts_with("Archive entry error: the xz stream needs "));
  EXPECT_TRUE(unpack_bytes(heavy));
}

// The xz stream `xz` with its first block header declaring the LZMA2 dictionary that `dictionary`
// encodes (35: 768 MiB), its CRC32 made to match. The data needs no more than it had.
std::string declaring_dictionary(std::string xz, std::uint8_t dictionary) {
  constexpr std::size_t kHeader = 12;  // after the stream header
  // The first byte of a block header stores its size in units of 4 bytes, less one: a stored 2
  // means (2 + 1) * 4 = 12 bytes.
  const std::size_t size = (static_cast<unsigned char>(xz[kHeader]) + 1) * 4;
  const auto flags = static_cast<unsigned char>(xz[kHeader + 1]);
  std::size_t at = kHeader + 2;
  // These numbers take 7 bits per byte, and a set high bit says that another byte follows. The
  // loop passes those, and the last step passes the final byte.
  const auto skip_number = [&] {
    while (static_cast<unsigned char>(xz[at]) & 0x80) ++at;
    ++at;
  };
  // The two sizes are optional and come in this order, so both must be skipped before the filter's
  // position is known.
  if (flags & 0x40) skip_number();  // compressed size
  if (flags & 0x80) skip_number();  // uncompressed size
  // Confirms that the position is right before the byte after these two is overwritten.
  EXPECT_EQ(xz.substr(at, 2), std::string("\x21\x01", 2));  // LZMA2, one property byte
  // The low bit picks a factor of 2 or 3, and half the value plus 11 is the shift: 28 gives 2 <<
  // 25, or 64 MiB, and 35 gives 3 << 28, or 768 MiB.
  xz[at + 2] = static_cast<char>(dictionary);
  // The checksum fills the header's last 4 bytes and covers all before them. It is stored lowest
  // byte first; left stale, the stream would fail as damaged before its dictionary size mattered.
  const std::uint32_t crc = lzma_crc32(reinterpret_cast<const std::uint8_t*>(xz.data() + kHeader), size - 4, 0);
  for (int i = 0; i < 4; ++i) xz[kHeader + size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return xz;
}

TEST_F(Extract, AStreamThatWouldNeedTooMuchMemoryIsRefused) {
  const std::string tar = testing::make_tar({tar_file("a.txt", "a")});
  // 64 MiB (xz -9, the most real artifacts use) passes; 768 MiB is refused before it is allocated.
  EXPECT_TRUE(unpack_bytes(declaring_dictionary(testing::xz(tar), 28)));
  fs::remove_all(install);
  // The 769 MiB are the 768 of the dictionary plus what the decoder itself needs, rounded up.
  EXPECT_EQ(error_of(unpack_bytes(declaring_dictionary(testing::xz(tar), 35))),
            "Archive entry error: the xz stream needs 769 MiB of memory to decode (its dictionary is too large), "
            "more than the 128 MiB allowed");
  EXPECT_FALSE(fs::exists(install / "a.txt"));
}

// Every file is written beside its target and renamed over it: a stream that ends inside a file's data
// leaves the old file whole, and no part file behind.
TEST_F(Extract, AFileIsNeverLeftHalfWritten) {
  testing::write_file(install / "world.dat", "the old world");
  // 256 KiB of random bytes keep the stream large, so half of it ends within the file's data and
  // not in a header.
  const std::string bytes = testing::xz(testing::make_tar({tar_file("world.dat", testing::random_bytes(256 << 10))}));
  EXPECT_TRUE(error_of(unpack_bytes(bytes.substr(0, bytes.size() / 2))).starts_with("Extract failed for "));
  EXPECT_EQ(testing::read_file(install / "world.dat"), "the old world");
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
}

// Entry modes pass through the umask, as any file this process makes; an entry naming the install folder
// itself changes nothing of it.
TEST_F(Extract, ModesFollowTheUmaskAndTheFolderItselfStaysAsItIs) {
  fs::create_directories(install);
  ::chmod(install.c_str(), 0750);
  // The expected modes are the entry's bits less the umask: under 027, 0666 becomes 0640 and 0777
  // becomes 0750. The modes given for the folder itself all differ from its real 0750, so applying
  // any of them would be noticed.
  const struct {
    mode_t umask;
    std::string self;  // the entry naming the install folder
    unsigned self_mode;
    mode_t file, folder;
  } cases[] = {
      {022, "./", 0777, 0644, 0755},
      {027, ".", 0000, 0640, 0750},
      {077, "./", 0555, 0600, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self + " with umask " + fmt::format("{:03o}", c.umask));
    // The umask belongs to the whole process, so it is put back before the assertion below, which
    // may leave the test early.
    const mode_t old = ::umask(c.umask);
    const auto done = unpack({tar_folder(c.self, c.self_mode), tar_file("run.sh", "#!/bin/sh\n", 0666),
                              tar_folder("data/", 0777), tar_file("data/setuid", "s", 06777)});
    ::umask(old);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(mode_of(install), 0750u);
    EXPECT_EQ(mode_of(install / "run.sh"), c.file);
    EXPECT_EQ(mode_of(install / "data"), c.folder);
    EXPECT_EQ(mode_of(install / "data/setuid"), c.folder);  // 0777 like the folder, never set-id
  }
}

TEST_F(Extract, ReadsFromAMemoryFile) {
  const std::string bytes = testing::xz(testing::make_tar({tar_file("m.txt", "from memory")}));
  // A memory file has no path in any folder, so this covers the descriptor function with its
  // default limits.
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Writing leaves the offset at the end; the seek after it goes back to the start before the
  // descriptor is handed over.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  EXPECT_TRUE(extract_tar_xz_fd(fd, install));
  ::close(fd);
  EXPECT_EQ(testing::read_file(install / "m.txt"), "from memory");
}

TEST_F(Extract, ReadOnlyFoldersGetTheirModeLastAsNonRoot) {
  // Root writes into a 0555 folder anyway; the case needs another user. The second run replaces the
  // read-only file inside the read-only folder that the first one left.
  const std::vector<TarMember> members = {tar_folder("ro/", 0555), tar_file("ro/a.txt", "a", 0444),
                                          tar_folder("ro/sub/", 0500), tar_file("ro/sub/b.txt", "b")};
  testing::write_file(archive, testing::xz(testing::make_tar(members)));
  ::chmod(archive.c_str(), 0644);
  // Done after the archive is written, so that the other user gets the folder with the archive
  // already in it.
  testing::hand_to_nobody(tmp.path());
  std::string why;
  // The other user needs a process of its own, so the built program does the extraction. Where
  // that cannot be arranged, the test is skipped with the reason left in why.
  const auto argv =
      testing::unprivileged({testing::built_program("quilm-dev"), "extract", archive.string(), install.string()}, why);
  if (!argv) GTEST_SKIP() << why;
  for (int run = 0; run < 2; ++run) {
    const auto done = testing::run_process(*argv);
    EXPECT_EQ(done.out, "{\"ok\":true}\n") << run << ": " << done.err;
  }
  EXPECT_EQ(testing::read_file(install / "ro/a.txt"), "a");
  EXPECT_EQ(testing::read_file(install / "ro/sub/b.txt"), "b");
  EXPECT_EQ(mode_of(install / "ro"), 0555u);
  EXPECT_EQ(mode_of(install / "ro/a.txt"), 0444u);
  EXPECT_EQ(mode_of(install / "ro/sub"), 0500u);
}

}  // namespace
}  // namespace quilm::updater
