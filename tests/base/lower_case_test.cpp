#include "base/lower_case.h"

#include <gtest/gtest.h>

namespace quilm::base {
namespace {

TEST(LowerCase, UnicodeAndAToZ) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view unicode;
    std::string_view ascii;
  };
  const Case cases[] = {
      {"A to Z", "MineCraft 1.20", "minecraft 1.20", "minecraft 1.20"},
      {"capital E acute", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
      {"final sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3"},
      {"sigma inside a word", "\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF", "\xCE\xA3\xCE\x9F"},
      {"full mapping: dotted I grows", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
      {"root locale: no Turkish dotless i", "I", "i", "i"},
      {"nothing trimmed", " GMOD ", " gmod ", " gmod "},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_lower(c.text), c.unicode);
    EXPECT_EQ(ascii_lower(c.text), c.ascii);
  }
}

TEST(LowerCase, IllFormedBytes) {
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ascii_lower("A\xFF"), "a\xFF");
}

}  // namespace
}  // namespace quilm::base
