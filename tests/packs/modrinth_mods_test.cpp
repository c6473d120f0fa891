/*
 * Runs three functions over tables of inputs: how a received path is cut down to a file name,
 * which extensions an engine name allows, and which API base the environment yields. The first two
 * depend on their argument alone; the third reads MODRINTH_API_BASE, so its loop sets that
 * variable before each call.
 */
#include "packs/modrinth_mods.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace quilm::packs {
namespace {

using quilm::testing::ScopedEnv;

TEST(ModFileName, LastComponentOfEitherSeparator) {
  struct Case {
    std::string_view received;
    std::optional<std::string> expected;
  };
  // A trailing separator or closing dot is ignored, so "a.jar/." yields "a.jar", while a final
  // ".." yields nothing. The last case states its length, 10, because a plain literal would stop
  // at the NUL and test "a.exe" instead.
  const Case cases[] = {
      {"sodium.jar", "sodium.jar"},
      {"sub/dir/name.jar", "name.jar"},
      {"sub\\dir\\name.jar", "name.jar"},
      {"C:\\mods\\a.jar", "a.jar"},
      {"C:a.jar", "a.jar"},
      {"a.jar/", "a.jar"},
      {"a.jar/.", "a.jar"},
      {"..a.jar", "..a.jar"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"\\", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"mods/..", std::nullopt},
      {"C:", std::nullopt},
      {std::string_view("a.exe\0.jar", 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mod_file_name(c.received), c.expected) << c.received;
}

TEST(AllowedModExtensions, ByEngine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(allowed_mod_extensions("FiveM"), (V{".zip", ".lua", ".dll"}));
  EXPECT_EQ(allowed_mod_extensions("gmod"), (V{".gma", ".zip"}));
  EXPECT_EQ(allowed_mod_extensions("GarrysMod"), (V{".gma", ".zip"}));
  EXPECT_EQ(allowed_mod_extensions("Garry's Mod"), (V{".gma", ".zip"}));
  // Capitals still match, but the whole name must: "minecraft-java" falls back to zip alone.
  EXPECT_EQ(allowed_mod_extensions("MINECRAFT"), (V{".jar", ".zip"}));
  EXPECT_EQ(allowed_mod_extensions("minecraft-java"), V{".zip"});
  EXPECT_EQ(allowed_mod_extensions(""), V{".zip"});
}

TEST(ModrinthApiBase, EnvironmentAndItsRule) {
  using R = std::expected<std::string, std::string>;
  struct Case {
    std::optional<std::string> value;
    R expected;
  };
  // A set but empty value stays an empty base, while an unset or non-UTF-8 one gives the public
  // base. Plain HTTP is judged by the whole host, so localhost.example.com is refused.
  const Case cases[] = {
      {std::nullopt, std::string(kPublicModrinthApiBase)},
      {"https://mirror.example.com//", "https://mirror.example.com"},
      {"", ""},
      {"///", ""},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9/api", "http://127.0.0.1:9/api"},
      {"http://example.com", std::unexpected("MODRINTH_API_BASE must use HTTPS for non-local hosts (got: http://example.com)")},
      {"http://localhost.example.com", std::unexpected("MODRINTH_API_BASE must use HTTPS for non-local hosts (got: http://localhost.example.com)")},
      {std::string("\xff\xfe"), std::string(kPublicModrinthApiBase)},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MODRINTH_API_BASE", c.value);
    EXPECT_EQ(modrinth_api_base(), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quilm::packs
