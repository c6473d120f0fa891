/*
 * Checks how a build id is read out of Steam manifest text, with one table of inputs run through
 * read_build_id. The key matches in either case but must be quoted and whole, empty values are
 * passed over, and the first usable value wins. No match gives nullopt, not an empty string.
 */
#include "updater/steamcmd.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quilm::updater {
namespace {

TEST(ReadBuildId, Manifests) {
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> expected;
  };
  // In the unquoted case the number is ignored and the last quoted text on that line is the key
  // itself, so "buildid" comes back and the "9" on the next line is not reached.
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

}  // namespace
}  // namespace quilm::updater
