/*
 * Checks how an install folder is copied to a snapshot and back, on real files, links, pipes and
 * sockets in a temporary folder. The CopyTest cases start from one prepared tree, call the copy,
 * snapshot and restore functions in process, and compare contents and mode bits. The last test
 * runs the restore through the quilm-dev program without privileges, because mode bits do not hold
 * root back. Folders made read-only need their write bit again before the temporary folder goes,
 * or a user who is not root could not empty them.
 */
#include "updater/snapshot.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the setuid, setgid and sticky bits. A path that cannot be read gives 0, the same as
// mode 0000, so the callers compare with modes other than 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Both kinds of slash are stripped from the end, mixed or repeated, before the suffix is added. A
// path can still be built when nothing nameable is left, as for "/" or "..", so has_folder_name is
// the separate test for that.
TEST(SnapshotNames, TrailingSeparatorsGoAndTheFolderMustHaveAName) {
  const struct {
    std::string install;
    std::string snapshot;
    bool has_name;
  } cases[] = {
      {"/srv/game", "/srv/game_rollback_1700000000", true},
      {"/srv/game/", "/srv/game_rollback_1700000000", true},
      {"/srv/game//", "/srv/game_rollback_1700000000", true},
      {"C:\\srv\\game\\\\", "C:\\srv\\game_rollback_1700000000", true},
      {"/srv/game\\/", "/srv/game_rollback_1700000000", true},
      {"game", "game_rollback_1700000000", true},
      {"/", "_rollback_1700000000", false},
      {"", "_rollback_1700000000", false},
      {"\\\\", "_rollback_1700000000", false},
      {"/srv/.", "/srv/._rollback_1700000000", false},
      {"/srv/../", "/srv/.._rollback_1700000000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_path(c.install, 1'700'000'000), c.snapshot) << c.install;
    EXPECT_EQ(has_folder_name(c.install), c.has_name) << c.install;
  }
  // The prefix is the snapshot path without its number, so older snapshots of the same install can
  // be matched by it.
  EXPECT_EQ(snapshot_prefix("/srv/game/"), "/srv/game_rollback_");
}

class CopyTest : public ::testing::Test {
 protected:
  // The read-only folder gets its file first and its mode afterwards; the other way round, a user
  // who is not root could not create a.txt.
  CopyTest() {
    fs::create_directories(from / "sub/deeper");
    fs::create_directories(outside);
    testing::write_file(from / "run.sh", "#!/bin/sh\n");
    fs::permissions(from / "run.sh", fs::perms(0755));
    testing::write_file(from / "sub/deeper/world.dat", std::string(3 << 20, 'w'));
    testing::write_file(from / "ro/a.txt", "read-only folder");
    fs::permissions(from / "ro", fs::perms(0555));
    testing::write_file(outside / "secret.txt", "outside");
  }
  // The destructor body runs before the members are destroyed, so the folder is writable again by
  // the time tmp is removed.
  ~CopyTest() override { fs::permissions(from / "ro", fs::perms(0755)); }

  // Has to stay the first member: the paths below are built from it, in order of declaration.
  testing::TempDir tmp;
  fs::path from = tmp / "install";
  fs::path to = tmp / "copy";
  fs::path outside = tmp / "outside";
};

TEST_F(CopyTest, CopiesFoldersAndFilesWithTheirModes) {
  ASSERT_TRUE(copy_dir_recursive(from, to));
  EXPECT_EQ(testing::read_file(to / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(to / "run.sh"), 0755u);
  EXPECT_EQ(testing::read_file(to / "sub/deeper/world.dat"), std::string(3 << 20, 'w'));
  EXPECT_EQ(testing::read_file(to / "ro/a.txt"), "read-only folder");
  EXPECT_EQ(mode_of(to / "ro"), 0555u);
  // The copy took over mode 0555 too, so it needs the same treatment as the source before tmp is
  // removed.
  fs::permissions(to / "ro", fs::perms(0755));
}

TEST_F(CopyTest, SkipsLinksFifosAndSockets) {
  fs::create_symlink(outside / "secret.txt", from / "file-link");
  fs::create_directory_symlink(outside, from / "dir-link");
  ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (from / "sock").string();
  // sun_path is a small fixed array, and a long temporary path would run past its end in the copy
  // below. Strictly less leaves room for the closing zero, which the zeroed addr already holds.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ASSERT_TRUE(copy_dir_recursive(from, to));  // a FIFO opened for reading would hang here
  ::close(sock);
  for (const char* skipped : {"file-link", "dir-link", "pipe", "sock"}) {
    // symlink_status looks at the entry itself. A plain exists would follow a copied link and
    // could report a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / skipped))) << skipped;
  }
  EXPECT_TRUE(fs::exists(to / "run.sh"));
}

// The target is prepared with a changed file, an extra file, a link where the snapshot has a file
// and a link where it has a folder. Both links lead to outside, so following either would show up
// there.
TEST_F(CopyTest, ReplacesSameNamedFilesKeepsOthersAndNeverWritesThroughALink) {
  fs::create_directories(to / "sub");
  testing::write_file(to / "run.sh", "changed by the update");
  testing::write_file(to / "new.dat", "added since");
  fs::create_symlink(outside / "secret.txt", to / "sub/link-to-outside");
  testing::write_file(from / "sub/link-to-outside", "from the snapshot");
  fs::create_directory_symlink(outside, to / "sub/deeper");

  ASSERT_TRUE(copy_dir_recursive(from, to));
  EXPECT_EQ(testing::read_file(to / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(testing::read_file(to / "new.dat"), "added since");
  EXPECT_FALSE(fs::is_symlink(to / "sub/link-to-outside"));
  EXPECT_EQ(testing::read_file(to / "sub/link-to-outside"), "from the snapshot");
  EXPECT_FALSE(fs::is_symlink(to / "sub/deeper"));
  EXPECT_TRUE(fs::exists(to / "sub/deeper/world.dat"));
  EXPECT_EQ(testing::read_file(outside / "secret.txt"), "outside");
  // Had the copy gone through the link at sub/deeper, world.dat would have landed here.
  EXPECT_FALSE(fs::exists(outside / "world.dat"));
  fs::permissions(to / "ro", fs::perms(0755));
}

TEST_F(CopyTest, TheFirstErrorEndsTheCopy) {
  fs::create_directories(to / "run.sh");  // a folder where the snapshot has a file
  auto copied = copy_dir_recursive(from, to);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().value(), EISDIR);
  // A source that does not exist is an error too, even though the target is already there.
  EXPECT_EQ(copy_dir_recursive(tmp / "missing", to).error().value(), ENOENT);
}

// The requested time is only a starting point: 100 is taken, so the first snapshot becomes 101,
// and a second one asked for with the same 100 becomes 102.
TEST_F(CopyTest, SnapshotsNeverShareAFolder) {
  const std::string install = from.string() + "/";
  fs::create_directories(tmp / "install_rollback_100");
  testing::write_file(tmp / "install_rollback_100/older.txt", "older snapshot");

  auto first = take_snapshot(install, 100, snapshot_work_path(install));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (tmp / "install_rollback_101").string());
  // The older folder must not have been filled in or merged with the new snapshot.
  EXPECT_FALSE(fs::exists(tmp / "install_rollback_100/run.sh"));
  auto second = take_snapshot(install, 100, snapshot_work_path(install));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (tmp / "install_rollback_102").string());
  EXPECT_EQ(testing::read_file(fs::path(*second) / "sub/deeper/world.dat"), std::string(3 << 20, 'w'));
  for (const auto& path : {*first, *second}) fs::permissions(fs::path(path) / "ro", fs::perms(0755));

  // 250 letters fit in the 255 bytes that common file systems allow for a name, but
  // "_rollback_100" adds 13 and makes 263.
  const fs::path long_name = tmp / std::string(250, 'a');
  fs::create_directories(long_name);
  EXPECT_EQ(take_snapshot(long_name.string(), 100, snapshot_work_path(long_name.string())).error().value(), ENAMETOOLONG);
  // The folder it was filled in never stays.
  for (const auto& entry : fs::directory_iterator(tmp.path())) EXPECT_FALSE(entry.path().filename().string().starts_with(".quilm-"));
}

// The texts are compared whole, so a change of wording fails here. A missing snapshot has its own
// message; an error from the copy gets a prefix and the system's text and number, 21 being EISDIR
// on Linux.
TEST_F(CopyTest, RestoreTexts) {
  EXPECT_EQ(restore_snapshot(tmp / "install_rollback_1", to).error(),
            "Rollback snapshot '" + (tmp / "install_rollback_1").string() + "' does not exist");
  fs::create_directories(to / "run.sh");
  EXPECT_EQ(restore_snapshot(from, to).error(), "Rollback copy failed: Is a directory (os error 21)");
}

// A rollback by an operator who is not root: read-only files in read-only folders, as archives make them,
// are replaced; every folder, the install folder's own included, gets the snapshot's mode back.
TEST(RollbackWithoutRoot, RestoresReadOnlyFilesAndEveryFolderMode) {
  // The three modes stand for a folder that is too open, one that refuses new entries and one its
  // owner cannot even list. The snapshot's own folder is 0755, which is what the install folder
  // must end up with in each case.
  const struct {
    const char* name;
    mode_t install_mode;  // what the update left on the install folder itself
  } cases[] = {
      {"world-writable", 0777},
      {"read-only", 0555},
      {"locked out", 0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path snapshot = tmp / "srv_rollback_100";
    const fs::path install = tmp / "srv";
    // Both trees have the same shape and modes and differ in the version text, so reading "v1" in
    // the install folder proves that a file was replaced.
    for (const auto& [top, version] : {std::pair{snapshot, "v1"}, std::pair{install, "v2"}}) {
      testing::write_file(top / "run.sh", std::string("#!/bin/sh\n# ") + version + "\n");
      testing::write_file(top / "cfg/server.cfg", version);
      testing::write_file(top / "cfg/deep/ro.txt", version);
      ::chmod((top / "run.sh").c_str(), 0755);
      ::chmod((top / "cfg/server.cfg").c_str(), 0444);
      ::chmod((top / "cfg/deep/ro.txt").c_str(), 0400);
      ::chmod((top / "cfg/deep").c_str(), 0500);
      ::chmod((top / "cfg").c_str(), 0555);
    }
    // Has to be written before the install folder gets its mode, since 0555 or 0000 would refuse
    // the new file to a user who is not root.
    testing::write_file(install / "added.dat", "added by the update");
    ::chmod(snapshot.c_str(), 0755);
    ::chmod(install.c_str(), c.install_mode);
    testing::hand_to_nobody(tmp.path());
    std::string why;
    const auto argv =
        testing::unprivileged({testing::built_program("quilm-dev"), "restore", snapshot.string(), install.string()}, why);
    // Skipping returns from the whole test, so the remaining cases are not tried either.
    if (!argv) GTEST_SKIP() << why;
    const auto run = testing::run_process(*argv);
    // The output must match to the byte; the program's error output is shown if it does not.
    EXPECT_EQ(run.out, "{\"ok\":true}\n") << run.err;
    EXPECT_EQ(mode_of(install), 0755u);
    EXPECT_EQ(testing::read_file(install / "run.sh"), "#!/bin/sh\n# v1\n");
    EXPECT_EQ(testing::read_file(install / "cfg/server.cfg"), "v1");
    EXPECT_EQ(testing::read_file(install / "cfg/deep/ro.txt"), "v1");
    EXPECT_EQ(testing::read_file(install / "added.dat"), "added by the update");
    EXPECT_EQ(mode_of(install / "run.sh"), 0755u);
    EXPECT_EQ(mode_of(install / "cfg/server.cfg"), 0444u);
    EXPECT_EQ(mode_of(install / "cfg/deep/ro.txt"), 0400u);
    EXPECT_EQ(mode_of(install / "cfg/deep"), 0500u);
    EXPECT_EQ(mode_of(install / "cfg"), 0555u);
    // Nothing left behind for the temp folder's removal to trip over (root removes it anyway).
    for (const auto& top : {snapshot, install}) {
      ::chmod((top / "cfg/deep").c_str(), 0700);
      ::chmod((top / "cfg").c_str(), 0700);
    }
  }
}

}  // namespace
}  // namespace quilm::updater
