#include "server/install_path.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quilm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string system_dir(std::string_view folder) {
  return "Install path cannot be inside system directory: "s + std::string(folder);
}
const std::string kOtherProfile = "Install path cannot be inside another user's profile directory";
const std::string kTraversal = "Install path cannot contain path traversal components";
const std::string kNotAbsolute = "Install path must be an absolute path";

// The folders of Linux refused by whole components, the home folder, and paths that are not absolute.
TEST(InstallPathGuard, RefusesSystemFoldersHomeAndRelativePaths) {
  testing::TempDir dir;
  const std::string home = (dir / "me").string();
  fs::create_directories(home);
  testing::ScopedEnv home_env("HOME", home);
  testing::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv cache_env("XDG_CACHE_HOME", std::nullopt);

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", system_dir("/")},
      {"//", "Install path cannot be a UNC or network path"},
      {"/.", system_dir("/")},
      {"/usr", system_dir("/usr")},
      {"/usr/", system_dir("/usr")},
      {"/usr/local/bin", system_dir("/usr")},
      {"/USR/share/games", system_dir("/usr")},
      {"/var", system_dir("/var")},
      {"/var/log/x", system_dir("/var/log")},
      {"/var/cache/x", system_dir("/var/cache")},
      {"/opt", system_dir("/opt")},
      {"/run/x", system_dir("/run")},
      {"/home", system_dir("/home")},
      {"/srv", system_dir("/srv")},
      {"/srv/", system_dir("/srv")},
      {"/tmp", system_dir("/tmp")},
      {"/root/srv", kOtherProfile},
      {"/root", system_dir("/root")},
      {home, kOtherProfile},
      {home + "/", kOtherProfile},
      {home + "/..", kTraversal},
      {home + "/../../etc", kTraversal},
      {"..", kNotAbsolute},
      {"~", kNotAbsolute},
      {"games/x", kNotAbsolute},
      {"", kNotAbsolute},
      {"D:\\Games\\X", kNotAbsolute},
      {home + "/servers/rust", std::nullopt},
      {"/opt/rust", std::nullopt},
      {"/srv/quilm/rust", std::nullopt},
      {"/tmp/rust", std::nullopt},
      {"/usrlocal/rust", std::nullopt},
      {"/variable/rust", std::nullopt},
  };
  for (const auto& [path, refusal] : cases) EXPECT_EQ(install_path_refusal(path), refusal) << path;
}

// With the home folder under /root, that is the user's own folder there.
TEST(InstallPathGuard, OwnHomeUnderRootIsAllowed) {
  testing::ScopedEnv home_env("HOME", "/root");
  testing::ScopedEnv data_env("XDG_DATA_HOME", "/nonexistent-data");
  testing::ScopedEnv cache_env("XDG_CACHE_HOME", "/nonexistent-cache");
  EXPECT_EQ(install_path_refusal("/root/srv"), std::nullopt);
  EXPECT_EQ(install_path_refusal("/root"), kOtherProfile);
}

// Links lead where the file system goes: a path through a link into a refused folder is refused like the
// folder itself, and so is a path whose part before a NUL byte (all the file system is given) leads there,
// or one through a dangling link whose target a new folder would be created at.
TEST(InstallPathGuard, JudgesWhereLinksLead) {
  testing::TempDir dir;
  fs::create_directories(dir / "games" / "srv");
  fs::create_directory_symlink("/etc", dir / "etc");
  fs::create_directory_symlink("/usr/bin", dir / "tools");
  fs::create_directory_symlink("/usr/local", dir / "local");
  fs::create_directory_symlink("/", dir / "root");
  fs::create_directory_symlink(dir / "games", dir / "more-games");
  fs::create_directory_symlink("/etc/quilm-missing-folder", dir / "dangling");
  fs::create_directory_symlink("dangling", dir / "relative-dangling");
  fs::create_directory_symlink(dir / "games/new", dir / "dangling-ok");
  const std::string root = dir.path().string();
  testing::ScopedEnv home_env("HOME", root);

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {root + "/etc", system_dir("/etc")},
      {root + "//etc/game", system_dir("/etc")},
      {root + "/./tools/game", system_dir("/usr/bin")},
      {root + "/local/games", system_dir("/usr")},
      {root + "/root", system_dir("/")},
      {root + "/root/var", system_dir("/var")},
      {root + "/etc\0/srv"s, system_dir("/etc")},
      {root + "/dangling", system_dir("/etc")},
      {root + "/dangling/srv", system_dir("/etc")},
      {root + "/relative-dangling/srv", system_dir("/etc")},
      {root + "/games/srv", std::nullopt},
      {root + "/more-games/srv/new", std::nullopt},
      {root + "/dangling-ok/srv", std::nullopt},
  };
  for (const auto& [path, refusal] : cases) EXPECT_EQ(install_path_refusal(path), refusal) << path;
}

}  // namespace
}  // namespace quilm::server
