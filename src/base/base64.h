#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" fill), strict on reading.

#include <expected>
#include <string>
#include <string_view>

namespace quilm::base {

// The bytes as standard Base64, "=" fill included.
std::string base64_encode(std::string_view bytes);

// The bytes of a standard Base64 text. Refused: characters outside the alphabet (white space
// included), a missing or extra "=" fill, and a last character whose leftover low bits are not zero.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quilm::base
