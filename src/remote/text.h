#pragma once
// Text helpers of the console clients.

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm::remote {

// Without trailing Unicode white space.
std::string trim_end_white_space(std::string text);

// The longest head of `bytes` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_head(std::string_view bytes, std::size_t max);

}  // namespace quilm::remote
