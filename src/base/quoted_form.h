#pragma once
// The quoted form messages use to show a text value or a single character.

#include <string>
#include <string_view>

namespace quilm::base {

// The text between double quotes: backslash, double quote, tab, CR, LF and NUL escaped as \\, \",
// \t, \r, \n, \0; other non-printable characters (and combining marks) as \u{hex}, lower case. The
// single quote is not escaped. Bytes that are not UTF-8 are shown as U+FFFD.
std::string quoted_form(std::string_view text);

// One character between single quotes, escaped the same way except that the single quote is
// escaped and the double quote is not: ';' '\n' '\'' '"'.
std::string quoted_char(char32_t c);

}  // namespace quilm::base
