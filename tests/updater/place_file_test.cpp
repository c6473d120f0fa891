/*
 * Checks that placing a file either swaps in the whole new content or leaves the target as it was,
 * with no temporary file beside it. The first test covers an existing, a new and a linked target;
 * the second makes the write fail by limiting file size.
 */
#include "updater/place_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;

// Looks at a link itself, not its target, and gives 0 when nothing is there.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PlaceFile, ReplacesInOneStepKeepingTheOldMode) {
  testing::TempDir dir;
  testing::write_file(dir / "source.bin", "new bytes");
  testing::write_file(dir / "run.sh", "old");
  fs::permissions(dir / "run.sh", fs::perms(0750));
  ASSERT_TRUE(place_file_copy(dir / "source.bin", dir / "run.sh"));
  EXPECT_EQ(testing::read_file(dir / "run.sh"), "new bytes");
  EXPECT_EQ(mode_of(dir / "run.sh"), 0750u);

  // The umask belongs to the whole process, so it is fixed for a predictable 0644 and then put
  // back.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(place_file_bytes("fresh", dir / "fresh.jar"));
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "fresh.jar"), 0644u);

  // A link at the target is replaced, not written through.
  testing::write_file(dir / "elsewhere.txt", "kept");
  fs::create_symlink(dir / "elsewhere.txt", dir / "link.jar");
  ASSERT_TRUE(place_file_bytes("placed", dir / "link.jar"));
  EXPECT_FALSE(fs::is_symlink(dir / "link.jar"));
  EXPECT_EQ(testing::read_file(dir / "elsewhere.txt"), "kept");
  EXPECT_EQ(entries_in(dir.path()), 5u);  // no part file left
}

TEST(PlaceFile, AFailedWriteLeavesTheOldFile) {
  testing::TempDir dir;
  testing::write_file(dir / "server.jar", "the working server");
  // A full disk, as far as this process can tell: files may not grow past 4 KiB.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit drops; with the hard one unchanged, the process may raise it again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto placed = place_file_bytes(std::string(64 << 10, 'x'), dir / "server.jar");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(placed);
  // With SIGXFSZ ignored, the oversized write returns EFBIG instead of killing the process.
  EXPECT_EQ(placed.error().value(), EFBIG);
  EXPECT_EQ(testing::read_file(dir / "server.jar"), "the working server");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace quilm::updater
