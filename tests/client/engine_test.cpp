/*
 * Checks how a free-form engine name is reduced to a canonical id, and how such an id finds its
 * row in the Steam engine table. The first step lower-cases and matches prefixes while the second
 * compares exactly, so a raw name has to pass through the first before the lookup.
 */
#include "client/engine.h"

#include <gtest/gtest.h>

namespace quilm::client {
namespace {

TEST(CanonicalEngine, FirstMatchingPrefixWins) {
  // Only the start of a name counts, so "arkham" becomes "ark". A name that starts with no known
  // prefix comes back whole in lower case: " minecraft" keeps its leading space and "garrys-mod"
  // its hyphen.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Minecraft", "minecraft"},
      {"minecraft2", "minecraft"},
      {"minecraft 1.20", "minecraft"},
      {"FiveM", "fivem"},
      {"gmod13", "gmod"},
      {"GarrysMod", "gmod"},
      {"garrys-mod", "garrys-mod"},
      {"Garry's Mod", "garry's mod"},
      {"rusty", "rust"},
      {"arkham", "ark"},
      {"VRising", "vrising"},
      {"v-rising", "vrising"},
      {"Palworld", "palworld"},
      {"valheim-plus", "valheim"},
      {"7DTD", "7dtd"},
      {"7 Days To Die", "7 days to die"},
      {"Sons-Of-The-Forest", "sons-of-the-forest"},
      {"sonsoftheforest", "sonsoftheforest"},
      {"the-forest", "forest"},
      {"forest-dedicated", "forest"},
      {" minecraft", " minecraft"},
      {"", ""},
      {"\xC3\x89" "CO", "\xC3\xA9" "co"},                  // capital É
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},            // word-final Σ
      {"MINECRAFT\xC3\x89", "minecraft"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(canonical_engine(name), expected);
  }
}

TEST(SteamEngines, RowsAndLookup) {
  // An assertion that stops the test, because front() and back() need at least one row.
  ASSERT_EQ(kSteamEngines.size(), 7u);
  EXPECT_EQ(kSteamEngines.front().id, "ark");
  EXPECT_EQ(kSteamEngines.back().id, "forest");
  const EngineInfo* ark = find_steam_engine("ark");
  ASSERT_NE(ark, nullptr);
  EXPECT_EQ(ark->folder, "ARK");
  EXPECT_EQ(ark->steam_app_id, 346110u);
  EXPECT_EQ(find_steam_engine("7dtd")->folder, "7 Days To Die");
  // Exact and case-sensitive: the caller lower-cases first.
  for (std::string_view miss : {"ARK", "garrysmod", "rust", "minecraft", "gmod "}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(find_steam_engine(miss), nullptr);
  }
}

}  // namespace
}  // namespace quilm::client
