#include "base/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quilm::base {

std::string os_error_text(int code) {
  char buf[256] = {};
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace quilm::base
