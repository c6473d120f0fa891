/*
 * Orders the tests from cheap to costly, so a link is parsed as a URL only after its length,
 * characters and opening text have passed.
 */
#include "panel/connect_link.h"

#include <algorithm>
#include <array>

#include "base/url.h"
#include "base/utf8.h"

namespace quilm::panel {
namespace {

// The game clients' own link forms, and web pages.
constexpr std::array<std::string_view, 5> kLinkForms = {
    "steam://connect/", "steam://run/", "fivem://connect/", "minecraft://", "https://",
};

}  // namespace

bool check_connect_link(std::string_view link) {
  if (link.empty()) return true;
  if (link.size() > kMaxConnectLinkBytes) return false;
  // Tested on the raw text, because URL parsers may strip or encode such characters instead of
  // refusing them.
  if (base::has_control_or_white_space(link)) return false;
  const bool known_form =
      std::ranges::any_of(kLinkForms, [link](std::string_view form) { return link.starts_with(form); });
  return known_form && base::Url::parse(link).has_value();
}

}  // namespace quilm::panel
