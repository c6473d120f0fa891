#include "remote/text.h"

#include <cstdint>

#include "remote/send_rcon.h"

namespace quilm::remote {

namespace {

// Decodes the code point ending just before `end`; sets `start` to its first byte.
std::uint32_t last_code_point(std::string_view text, std::size_t end, std::size_t& start) {
  start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto b0 = static_cast<unsigned char>(text[start]);
  std::uint32_t cp = b0 < 0x80 ? b0 : b0 >= 0xF0 ? (b0 & 0x07u) : b0 >= 0xE0 ? (b0 & 0x0Fu) : (b0 & 0x1Fu);
  for (std::size_t k = start + 1; k < end; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string trim_end_white_space(std::string text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = 0;
    if (!is_white_space(last_code_point(text, end, start))) break;
    end = start;
  }
  text.resize(end);
  return text;
}

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace quilm::remote
