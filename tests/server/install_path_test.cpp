#include "server/install_path.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quilm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Links lead where the file system goes: a path through a link into a refused folder is refused like the
// folder itself, and so is a path whose part before a NUL byte (all the file system is given) leads there.
TEST(InstallPathGuard, JudgesWhereLinksLead) {
  testing::TempDir dir;
  fs::create_directories(dir / "games" / "srv");
  fs::create_directory_symlink("/etc", dir / "etc");
  fs::create_directory_symlink("/usr/bin", dir / "tools");
  fs::create_directory_symlink(dir / "games", dir / "more-games");
  const std::string root = dir.path().string();

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {root + "/etc", "Install path cannot be inside system directory: /etc"},
      {root + "//etc/game", "Install path cannot be inside system directory: /etc"},
      {root + "/./tools/game", "Install path cannot be inside system directory: /usr/bin"},
      {root + "/etc\0/srv"s, "Install path cannot be inside system directory: /etc"},
      {root + "/games/srv", std::nullopt},
      {root + "/more-games/srv/new", std::nullopt},
  };
  for (const auto& [path, refusal] : cases) EXPECT_EQ(install_path_refusal(path), refusal) << path;
}

}  // namespace
}  // namespace quilm::server
