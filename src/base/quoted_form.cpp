/*
 * Turns text into the quoted, escaped form that messages show. Both public functions send code
 * points through append_escaped, which tries the short escapes first, then asks shown_escaped
 * whether to write hex, and otherwise copies the character as UTF-8. A flag tells it which quote
 * mark needs the backslash.
 */
#include "base/quoted_form.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quilm::base {
namespace {


// Control, format, surrogate, private-use, unassigned and separator characters other than the
// plain space are not printable; combining marks are escaped too, so they never join the quote.
bool shown_escaped(char32_t c) {
  if (c == U' ') return false;
  const auto cp = static_cast<UChar32>(c);
  // Tested ahead of the category, because a combining mark such as U+0301 has a category that the
  // switch below would let through.
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(len));
}

void append_escaped(std::string& out, char32_t c, bool in_single_quotes) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'"':
      out += in_single_quotes ? "\"" : "\\\"";
      return;
    case U'\'':
      out += in_single_quotes ? "\\'" : "'";
      return;
    default:
      break;
  }
  if (shown_escaped(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves i past what it read and gives a negative c for malformed bytes; the U+FFFD put
    // in their place is printed as it is.
    append_escaped(out, c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), false);
  }
  out += '"';
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, true);
  out += '\'';
  return out;
}

}  // namespace quilm::base
