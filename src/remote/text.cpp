#include "remote/text.h"

#include "base/utf8.h"

namespace quilm::remote {

std::string trim_end_white_space(std::string text) {
  text.resize(base::trim_end_white_space(text).size());
  return text;
}

std::string_view utf8_head(std::string_view bytes, std::size_t max) {
  if (bytes.size() <= max) return bytes;
  std::size_t end = max;
  // Step back over at most three continuation bytes to the start of the cut sequence.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80; ++k) --end;
  return bytes.substr(0, end);
}

}  // namespace quilm::remote
