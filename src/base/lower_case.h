#pragma once
// Lower-casing of text: the full Unicode mapping, or only the letters A to Z.

#include <string>
#include <string_view>

namespace quilm::base {

// The Unicode default lower-case mapping of UTF-8 text (full mapping, root locale): every letter with a
// lower case form, "É" to "é", a word-final "Σ" to "ς". Ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

// Only A to Z turned into a to z; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace quilm::base
