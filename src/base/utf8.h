#pragma once
// UTF-8 validity of byte strings, lossy conversion and white-space trimming.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The first `chars` code points of a UTF-8 text (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t chars);

// The longest head of `bytes` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view bytes, std::size_t max);

// The words between runs of Unicode White_Space characters, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when the text holds a control character (U+0000-U+001F, U+007F-U+009F) or a Unicode
// White_Space character anywhere.
bool has_control_or_white_space(std::string_view text);

}  // namespace quilm::base
