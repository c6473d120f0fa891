/*
 * Turns body bytes into UTF-8 in two steps: decode_text settles on a converter name, and
 * convert_to_utf8 runs the bytes through ICU by way of UTF-16. A byte-order mark decides first,
 * then the charset parameter, and UTF-8 stands in when there is neither. No failure is reported to
 * the caller: when an ICU step fails, the input bytes come back unconverted.
 */
#include "base/charset.h"

#include <cstdint>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "base/ascii.h"
#include "base/lower_case.h"

namespace quilm::base {
namespace {

// Walks the parameters behind the first semicolon and returns the value of the first one named
// charset. An empty result means none was named, or an empty one, and decode_text then takes
// UTF-8.
std::string charset_of(std::string_view content_type) {
  auto pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    auto rest = content_type.substr(pos + 1);
    auto next = rest.find(';');
    auto param = trim_ascii_space(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trim_ascii_space(param.substr(0, eq)), "charset")) {
      auto value = trim_ascii_space(param.substr(eq + 1));
      // The size check keeps a lone quote, which is both first and last character, from being cut
      // as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // `next` counts from pos + 1: in "text/html; a=b; charset=x" pos is 9 and next is 4, so the
    // following semicolon is at 14.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// The WHATWG Encoding Standard's reading of the common labels; others go to ICU by name.
std::string converter_name(std::string label) {
  label = ascii_lower(label);
  static const std::pair<const char*, const char*> kAliases[] = {
      {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
      {"iso-8859-1", "windows-1252"}, {"iso8859-1", "windows-1252"}, {"latin1", "windows-1252"},
      {"l1", "windows-1252"}, {"us-ascii", "windows-1252"}, {"ascii", "windows-1252"},
      {"cp1252", "windows-1252"}, {"windows-1252", "windows-1252"}, {"utf-16", "UTF-16LE"},
      {"utf-16le", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
  };
  for (const auto& [from, to] : kAliases) {
    if (label == from) return to;
  }
  return label;
}

std::string convert_to_utf8(std::string_view bytes, const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) {
    // A name ICU does not know is no error: the bytes are read as UTF-8 instead.
    status = U_ZERO_ERROR;
    conv = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) return std::string(bytes);
  }
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::string(bytes);
  units.resize(static_cast<std::size_t>(n));
  // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its
  // two units; the extra byte is room for the terminating NUL.
  std::string out(units.size() * 3 + 1, '\0');
  int32_t len = 0;
  status = U_ZERO_ERROR;
  // An unpaired surrogate is replaced by U+FFFD here, where the plain conversion would fail for
  // the whole text.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(units.data()),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(bytes);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string name;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    name = "UTF-8";
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    bytes.remove_prefix(2);
    name = "UTF-16BE";
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    bytes.remove_prefix(2);
    name = "UTF-16LE";
  } else {
    auto label = charset_of(content_type);
    name = label.empty() ? "UTF-8" : converter_name(label);
  }
  return convert_to_utf8(bytes, name);
}

}  // namespace quilm::base
