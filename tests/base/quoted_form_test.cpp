#include "base/quoted_form.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quilm::base {
namespace {

struct QuotedCase {
  std::string text;
  std::string expected;
};

TEST(QuotedForm, EscapesLikeTheLaunchMessages) {
  const QuotedCase cases[] = {
      {"", R"x("")x"},
      {"srv.exe -port 27015", R"x("srv.exe -port 27015")x"},
      {R"x(C:\srv\x.exe)x", R"x("C:\\srv\\x.exe")x"},
      {R"x(say "hi")x", R"x("say \"hi\"")x"},
      {"it's", R"x("it's")x"},
      {std::string("a\tb\rc\nd\0e", 9), R"x("a\tb\rc\nd\0e")x"},
      {"\x1b[0m\x7f", R"x("\u{1b}[0m\u{7f}")x"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},   // printable non-ASCII kept
      {"a\xC2\xA0" "b", R"x("a\u{a0}b")x"},                                // no-break space
      {"x\xE2\x80\x8By", R"x("x\u{200b}y")x"},                             // zero-width space (format)
      {"e\xCC\x81", R"x("e\u{301}")x"},                                    // combining acute accent
      {"\xEE\x80\x80", R"x("\u{e000}")x"},                                 // private use
      {"ok\xFF", "\"ok\xEF\xBF\xBD\""},                                  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text), c.expected) << c.expected;
}

TEST(QuotedForm, SingleCharacterSwapsTheQuoteEscapes) {
  const std::pair<char32_t, std::string> cases[] = {
      {U';', "';'"},   {U'`', "'`'"},    {U'\n', R"x('\n')x"}, {U'\r', R"x('\r')x"}, {U'\0', R"x('\0')x"},
      {U'\'', R"x('\'')x"}, {U'"', R"x('"')x"}, {U'\\', R"x('\\')x"}, {U'\x01', R"x('\u{1}')x"},
  };
  for (const auto& [c, expected] : cases) EXPECT_EQ(quoted_char(c), expected) << expected;
}

}  // namespace
}  // namespace quilm::base
