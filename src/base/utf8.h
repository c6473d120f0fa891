#pragma once
// UTF-8 validity of byte strings, lossy conversion and white-space trimming.

#include <string>
#include <string_view>

namespace quilm::base {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Without trailing Unicode White_Space characters.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace quilm::base
