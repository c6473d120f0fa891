#pragma once
// The guard for values that go onto an SSH command line, and the quoted form the launch messages use
// to show a text value.

#include <expected>
#include <string>
#include <string_view>

namespace quilm::server {

// The text between double quotes: backslash, double quote, tab, CR, LF and NUL escaped as \\, \",
// \t, \r, \n, \0; other non-printable characters (and combining marks) as \u{hex}, lower case. The
// single quote is not escaped. Bytes that are not UTF-8 are shown as U+FFFD.
std::string quoted_form(std::string_view text);

// One character between single quotes, escaped the same way except that the single quote is
// escaped and the double quote is not: ';' '\n' '\'' '"'.
std::string quoted_char(char32_t c);

// Refuses a leading '-' and the shell metacharacters ; ` LF CR NUL & | $ ( ) > < ' ".
// Errors: "SSH {name} must not begin with '-' (option-injection guard): {quoted value}",
//         "SSH {name} contains disallowed character {quoted char} in: {quoted value}".
// An empty value passes.
std::expected<void, std::string> check_ssh_arg(std::string_view value, std::string_view name);

}  // namespace quilm::server
