#pragma once
// Operating-system failures as the page sees them: "{message} (os error {code})".

#include <string>
#include <system_error>

namespace quilm::base {

std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);
// The text for the current errno.
std::string last_os_error_text();

}  // namespace quilm::base
