#pragma once
// Text helpers of the console clients.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quilm::remote {

// Bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
using base::utf8_lossy;

// Without trailing Unicode white space.
std::string trim_end_white_space(std::string text);

}  // namespace quilm::remote
