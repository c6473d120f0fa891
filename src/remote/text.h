#pragma once
// Text helpers of the console clients.

#include <string>

namespace quilm::remote {

// Without trailing Unicode white space.
std::string trim_end_white_space(std::string text);

}  // namespace quilm::remote
