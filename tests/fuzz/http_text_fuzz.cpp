// The HTTP client's body decoding: bytes to UTF-8 by the charset of a Content-Type value (the input's
// first line), a byte-order mark first. Whatever the bytes and the charset, the text is UTF-8.

#include "base/charset.h"
#include "base/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = quilm::fuzz::split_first_line(quilm::fuzz::as_text(data, size));
  const std::string text = quilm::base::decode_text(body, content_type);
  QUILM_FUZZ_CHECK(quilm::base::is_utf8(text));
  if (content_type.empty() && quilm::base::is_utf8(body) && !body.starts_with("\xEF\xBB\xBF")) {
    QUILM_FUZZ_CHECK(text == body);
  }
  return 0;
}
