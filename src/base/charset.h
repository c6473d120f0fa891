#pragma once
// Text in the charset a Content-Type names, as UTF-8.

#include <string>
#include <string_view>

namespace quilm::base {

// Decodes body bytes to UTF-8 by the charset of a Content-Type value (UTF-8 when it names none or an
// unknown one); a byte-order mark takes precedence and is removed; invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

}  // namespace quilm::base
