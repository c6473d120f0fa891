#include "remote/text.h"

#include <cstdint>

#include "remote/send_rcon.h"

namespace quilm::remote {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `valid_prefix` the bytes of its longest valid start.
std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& valid_prefix) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  valid_prefix = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return 0;
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    valid_prefix = k + 1;
  }
  return len;
}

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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_at(bytes, i, prefix);
    if (len == 0) {
      out += kReplacement;
      i += prefix;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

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
