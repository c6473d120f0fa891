/*
 * Checks is_ascii_digits on a table of strings: one or more characters from 0 to 9 pass; empty
 * text, spaces, signs and digits of other scripts don't.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace quilm::base {
namespace {

TEST(IsAsciiDigits, OneOrMoreOfZeroToNine) {
  const struct {
    std::string_view text;
    bool digits;
  } cases[] = {
      {"0123456789", true},
      {"7", true},
      {"", false},
      {"12a4", false},
      {" 12", false},
      {"+1", false},
      {"\xd9\xa3", false},      // ARABIC-INDIC DIGIT THREE
      {"\xef\xbc\x91", false},  // FULLWIDTH DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(is_ascii_digits(c.text), c.digits) << c.text;
}

}  // namespace
}  // namespace quilm::base
