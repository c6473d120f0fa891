/*
 * Runs check_ssh_arg over a table of accepted and refused values and compares each error message
 * in full, so any change of wording or quoting shows up here.
 */
#include "server/ssh_args.h"

#include <string>

#include <gtest/gtest.h>

namespace quilm::server {
namespace {

struct SshCase {
  std::string value;
  std::string name;
  std::string error;  // empty: accepted
};

TEST(CheckSshArg, RefusesOptionsAndShellCharacters) {
  // A leading '-' is checked before the characters, so "-o;x" is reported for the dash and not for
  // ';'. After that the first disallowed character in the value is named: '(' for "(a$b", although
  // '$' follows. Empty text, spaces, tabs, backslashes and an inner '-' are accepted. Messages
  // show control characters as escapes and escape only the kind of quote that surrounds the text.
  // The length 3 keeps the NUL and the "b" after it in the value.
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
      // This must be an ASSERT, because the next line reads the error, which a successful result
      // does not hold.
      ASSERT_FALSE(result.has_value()) << c.value;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quilm::server
