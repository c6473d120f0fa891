#pragma once
// ASCII-only text helpers of the protocol readers.

#include <string_view>
#include <vector>

namespace quilm::base {

// Equal but for the case of the letters A to Z.
bool ascii_iequals(std::string_view a, std::string_view b);

// One or more of the digits 0 to 9 and nothing else.
bool is_ascii_digits(std::string_view text);

// Without leading and trailing spaces, tabs, CRs and LFs.
std::string_view trim_ascii_space(std::string_view text);

// Without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trim_spaces_and_tabs(std::string_view text);

// The text's lines without their "\n" or "\r\n"; a last line without an end counts too.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace quilm::base
