#pragma once
// UTF-8 validity of byte strings.

#include <string>
#include <string_view>

namespace quilm::base {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quilm::base
