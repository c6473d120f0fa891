// The self-update feed as the update check reads it (read_update_feed), against a running version. An
// offer is above the running version and downloads over HTTPS; the page's view of it is JSON; every
// error text is UTF-8.

#include <nlohmann/json.hpp>

#include "base/semver.h"
#include "base/url.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "shell/update_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kRunning = "0.1.6";
  const auto offer = quilm::shell::read_update_feed(quilm::fuzz::as_text(data, size), kRunning);
  if (!offer) {
    QUILM_FUZZ_CHECK(quilm::base::is_utf8(offer.error()));
    return 0;
  }
  if (!*offer) return 0;
  const auto offered = quilm::base::parse_semver((*offer)->version);
  QUILM_FUZZ_CHECK(offered.has_value());
  QUILM_FUZZ_CHECK(quilm::base::compare_semver(*offered, *quilm::base::parse_semver(kRunning)) ==
                   std::strong_ordering::greater);
  const auto url = quilm::base::Url::parse((*offer)->url);
  QUILM_FUZZ_CHECK(url && url->scheme() == "https");
  const auto page = nlohmann::json::parse(quilm::shell::update_offer_json(**offer, 1), nullptr, false);
  QUILM_FUZZ_CHECK(page.is_object() && page["version"] == (*offer)->version);
  return 0;
}
