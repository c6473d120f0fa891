/*
 * Checks, repairs, trims, splits and cuts UTF-8 byte strings. Validation and lossy conversion
 * decode through ICU's U8_NEXT, while the white-space functions match byte sequences through one
 * shared helper, so they agree on what counts as white space. Functions that return views hand out
 * parts of the caller's buffer, which must outlive them.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

namespace quilm::base {
namespace {

// Length of a Unicode White_Space character at the start (or, with `back`, the end) of `s`; 0 if none.
std::size_t white_space_at(std::string_view s, bool back) {
  // Each entry is one whole character starting with its lead byte, so in valid UTF-8 a match never
  // begins inside another character.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  if (s.empty()) return 0;
  char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto ws : kMultiByte) {
    if (back ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    // ASCII, eight bytes at a time.
    std::uint64_t word;
    // The length test comes first and keeps the copy inside the buffer; memcpy allows any
    // alignment. The mask tests the top bit of each byte, so byte order doesn't matter. With 11
    // ASCII bytes, one block moves `i` to 8 and the last three are decoded singly.
    if (i + 8 <= length && (std::memcpy(&word, data + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    // U8_NEXT moves `i`, so the start is kept to copy a valid sequence unchanged. The bytes 61 FF
    // 62 become "a", U+FFFD, "b": five bytes from three.
    const std::int64_t start = i;
    UChar32 c;
    // An invalid sequence is consumed as its maximal subpart, which becomes one replacement.
    U8_NEXT(data, i, length, c);
    if (c < 0) {
      out.append(kReplacement);
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string_view trim_end_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text, false)) text.remove_prefix(n);
  return trim_end_white_space(text);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = white_space_at(text.substr(i), false)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      // In "a  b" the first space pushes "a" and sets `start` to 2; at the second, `i` equals
      // `start`, so no empty word is pushed. "b" is added after the loop.
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < chars) {
    // The first byte is taken whatever it is, so the loop advances even on a stray continuation
    // byte.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t max) {
  if (bytes.size() <= max) return bytes;
  // `bytes[end]` is the first byte left out, in range because the size exceeds `max`. For 61 E2 82
  // AC with `max` 3, `end` steps from 3 to 1, leaving "a".
  std::size_t end = max;
  // Step back over at most three continuation bytes to the start of the cut sequence.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80; ++k) --end;
  return bytes.substr(0, end);
}

bool has_control_or_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls are U+0080-U+009F: 0xC2 followed by 0x80-0x9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    if (white_space_at(text.substr(i), false) != 0) return true;
  }
  return false;
}

}  // namespace quilm::base
