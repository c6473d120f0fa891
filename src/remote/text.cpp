/*
 * Shortens a string to the length that its trimmed form has.
 */
#include "remote/text.h"

#include "base/utf8.h"

namespace quilm::remote {

std::string trim_end_white_space(std::string text) {
  text.resize(base::trim_end_white_space(text).size());
  return text;
}

}  // namespace quilm::remote
