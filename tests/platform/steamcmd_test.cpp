/*
 * Checks the order in which find_steamcmd picks its result: an executable file on PATH, then the
 * script under HOME, then a last resort. One test grows a temporary directory step by step, so the
 * expectations depend on the order of the steps.
 */
#include "platform/steamcmd.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quilm::platform {
namespace {

using testing::ScopedEnv;

void make_program(const std::filesystem::path& file) {
  testing::write_file(file, "#!/bin/sh\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

TEST(FindSteamcmd, Candidates) {
  testing::TempDir dir;
  auto bin = dir / "bin";
  auto home = dir / "home";
  auto script = home / ".steam" / "steamcmd" / "steamcmd.sh";
  std::filesystem::create_directories(home);
  std::error_code ec;
  // The last resort depends on the machine: the fixed path where that file exists, otherwise the
  // bare name. The error_code overload keeps a failed lookup from throwing.
  const std::string last_resort = std::filesystem::exists("/usr/games/steamcmd", ec) ? "/usr/games/steamcmd" : "steamcmd";

  {
    ScopedEnv path("PATH", "");
    ScopedEnv h("HOME", home.string());
    EXPECT_EQ(find_steamcmd(), last_resort);
  }
  make_program(script);
  {
    // PATH starts with a directory that does not exist, so the search has to go on past it to bin.
    ScopedEnv path("PATH", (dir / "nothing").string() + ":" + bin.string());
    ScopedEnv h("HOME", home.string());
    EXPECT_EQ(find_steamcmd(), script.string());
    // A folder of that name on PATH, or a file that may not be executed, is passed over.
    std::filesystem::create_directories(bin / "steamcmd");
    EXPECT_EQ(find_steamcmd(), script.string());
    std::filesystem::remove(bin / "steamcmd");
    testing::write_file(bin / "steamcmd", "not a program");
    std::filesystem::permissions(bin / "steamcmd", std::filesystem::perms::owner_read);
    EXPECT_EQ(find_steamcmd(), script.string());
    make_program(bin / "steamcmd");
    EXPECT_EQ(find_steamcmd(), (bin / "steamcmd").string());
  }
}

}  // namespace
}  // namespace quilm::platform
