#include "updater/steamcmd.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quilm::updater {
namespace {

TEST(ReadBuildId, Manifests) {
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Steam's layout", "\"AppState\"\r\n{\r\n\t\"appid\"\t\t\"740\"\r\n\t\"buildid\"\t\t\"8123456\"\r\n}\r\n", "8123456"},
      {"key in capitals, value's case kept", "\"BUILDID\" \"AbC\"", "AbC"},
      {"value trimmed", "\"buildid\" \"  42 \"", "42"},
      {"unquoted value: the key's own text", "\"buildid\" 123\n\"buildid\" \"9\"", "buildid"},
      {"empty value passed over", "\"buildid\" \"\"\n\"buildid\" \"  \"\n\"buildid\" \"7\"", "7"},
      {"first one wins", "\"buildid\" \"1\"\n\"buildid\" \"2\"", "1"},
      {"a longer key does not count", "\"buildidx\" \"1\"\n\"xbuildid\" \"2\"", std::nullopt},
      {"key without quotes does not count", "buildid \"5\"", std::nullopt},
      {"Unicode white space around the line", "\xe2\x80\x83\"buildid\" \"5\"\xc2\xa0", "5"},
      {"none", "\"AppState\" { }", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_build_id(c.manifest), c.expected);
  }
}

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
  const std::string last_resort = std::filesystem::exists("/usr/games/steamcmd", ec) ? "/usr/games/steamcmd" : "steamcmd";

  {
    ScopedEnv path("PATH", "");
    ScopedEnv h("HOME", home.string());
    EXPECT_EQ(find_steamcmd(), last_resort);
  }
  make_program(script);
  {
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
}  // namespace quilm::updater
