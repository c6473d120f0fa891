#include "server/ssh_args.h"

#include <string>

#include <gtest/gtest.h>

namespace quilm::server {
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

struct SshCase {
  std::string value;
  std::string name;
  std::string error;  // empty: accepted
};

TEST(CheckSshArg, RefusesOptionsAndShellCharacters) {
  const SshCase cases[] = {
      {"", "host", ""},
      {"srv dir", "workdir", ""},
      {"/srv/game\\x\t1", "workdir", ""},
      {"example.org", "host", ""},
      {"a-b", "host", ""},
      {"-v", "host", R"x(SSH host must not begin with '-' (option-injection guard): "-v")x"},
      {"-o;x", "host", R"x(SSH host must not begin with '-' (option-injection guard): "-o;x")x"},
      {"a;b", "command", R"x(SSH command contains disallowed character ';' in: "a;b")x"},
      {"a$(b)", "command", "SSH command contains disallowed character '$' in: \"a$(b)\""},
      {"(a$b", "command", R"x(SSH command contains disallowed character '(' in: "(a$b")x"},
      {"x`id`", "command", R"x(SSH command contains disallowed character '`' in: "x`id`")x"},
      {"a\nb", "sshUser", R"x(SSH sshUser contains disallowed character '\n' in: "a\nb")x"},
      {"a\rb", "sshUser", R"x(SSH sshUser contains disallowed character '\r' in: "a\rb")x"},
      {std::string("a\0b", 3), "host", R"x(SSH host contains disallowed character '\0' in: "a\0b")x"},
      {"a&b", "host", R"x(SSH host contains disallowed character '&' in: "a&b")x"},
      {"a|b", "host", R"x(SSH host contains disallowed character '|' in: "a|b")x"},
      {"a)b", "host", R"x(SSH host contains disallowed character ')' in: "a)b")x"},
      {"a>b", "host", R"x(SSH host contains disallowed character '>' in: "a>b")x"},
      {"a<b", "host", R"x(SSH host contains disallowed character '<' in: "a<b")x"},
      {"o'brien", "ssh_user", R"x(SSH ssh_user contains disallowed character '\'' in: "o'brien")x"},
      {"say \"x\"", "command", R"x(SSH command contains disallowed character '"' in: "say \"x\"")x"},
  };
  for (const auto& c : cases) {
    auto result = check_ssh_arg(c.value, c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.value << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.value;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quilm::server
