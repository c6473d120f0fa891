// The URL parser: a URL that parses serialises to a text that parses again to the same URL (every
// component equal), and serialising that gives the same text. The first line of the input is the URL;
// a second line, when there is one, is a base the first is read against. A host that the host parser
// accepts reads back to itself.

#include <string>

#include "base/url.h"
#include "fuzz_check.h"

using quilm::base::Url;

namespace {

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  QUILM_FUZZ_CHECK(again.has_value());
  QUILM_FUZZ_CHECK(again->href() == href);
  QUILM_FUZZ_CHECK(again->protocol() == url.protocol());
  QUILM_FUZZ_CHECK(again->username() == url.username());
  QUILM_FUZZ_CHECK(again->password() == url.password());
  QUILM_FUZZ_CHECK(again->host_kind() == url.host_kind());
  QUILM_FUZZ_CHECK(again->hostname() == url.hostname());
  QUILM_FUZZ_CHECK(again->port_number() == url.port_number());
  QUILM_FUZZ_CHECK(again->pathname() == url.pathname());
  QUILM_FUZZ_CHECK(again->query() == url.query());
  QUILM_FUZZ_CHECK(again->fragment() == url.fragment());
  QUILM_FUZZ_CHECK(again->has_opaque_path() == url.has_opaque_path());
  QUILM_FUZZ_CHECK(again->href_without_fragment() == url.href_without_fragment());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [input, rest] = quilm::fuzz::split_first_line(quilm::fuzz::as_text(data, size));

  if (auto url = Url::parse(input)) check_round_trip(*url);
  if (!rest.empty()) {
    auto base = Url::parse(rest);
    if (base) {
      if (auto url = Url::parse(input, &*base)) check_round_trip(*url);
    }
  }

  for (bool special : {true, false}) {
    if (auto host = quilm::base::parse_host(input, special)) {
      auto again = quilm::base::parse_host(*host, special);
      QUILM_FUZZ_CHECK(again.has_value());
      QUILM_FUZZ_CHECK(*again == *host);
    }
  }
  return 0;
}
