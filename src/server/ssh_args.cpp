#include "server/ssh_args.h"

#include <fmt/format.h>

#include "base/quoted_form.h"

namespace quilm::server {
namespace {

// The 14 characters refused anywhere in an SSH value.
constexpr std::string_view kRefused{";`\n\r\0&|$()><'\"", 14};

}  // namespace

std::expected<void, std::string> check_ssh_arg(std::string_view value, std::string_view name) {
  if (value.empty()) return {};
  if (value.front() == '-') {
    return std::unexpected(
        fmt::format("SSH {} must not begin with '-' (option-injection guard): {}", name, base::quoted_form(value)));
  }
  // All refused characters are ASCII, so a byte scan finds the first one of the value.
  const auto at = value.find_first_of(kRefused);
  if (at != std::string_view::npos) {
    return std::unexpected(fmt::format("SSH {} contains disallowed character {} in: {}", name,
                                       base::quoted_char(static_cast<unsigned char>(value[at])), base::quoted_form(value)));
  }
  return {};
}

}  // namespace quilm::server
