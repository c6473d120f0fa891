#include "base/utf8.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quilm::base {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                  // truncated at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},                               // truncated three-byte sequence: one replacement
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                         // one unit for a cut sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong: two
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_utf8(in), in == out);
  }
}

// ASCII is taken eight bytes at a time: a sequence at any place in a word is still judged.
TEST(Utf8, ASequenceIsJudgedAtEveryPlace) {
  const std::pair<std::string_view, bool> sequences[] = {
      {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false}, {"\xC3", false}, {"\xED\xA0\x80", false}};
  for (const auto& [sequence, valid] : sequences) {
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string text = std::string(at, 'a') + std::string(sequence) + std::string(24 - at, 'b');
      EXPECT_EQ(is_utf8(text), valid) << at;
    }
  }
}

}  // namespace
}  // namespace quilm::base
