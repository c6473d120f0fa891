/*
 * Lower-cases text either through ICU's UTF-16 strings or byte by byte for ASCII.
 */
#include "base/lower_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quilm::base {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string lowered;
  wide.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Bytes of multi-byte UTF-8 characters fall outside this range, whether char is signed or not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace quilm::base
