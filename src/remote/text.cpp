#include "remote/text.h"

#include "remote/send_rcon.h"

namespace quilm::remote {

std::string trim_end_white_space(std::string text) {
  text.resize(base::trim_end_white_space(text).size());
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
