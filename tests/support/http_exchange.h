#pragma once
// One whole HTTP exchange through the HTTP layer, for tests: send, read the body to its end, and keep
// what came back or the failure's text.

#include <cstdint>
#include <optional>
#include <string>

#include "base/http.h"

namespace quilm::testing {

struct HttpOutcome {
  int status = 0;
  std::string body;
  std::string error;  // the error text when the exchange or the body failed
  bool timeout = false;
  std::string final_url;
  base::http::Headers headers;
};

// Runs `request` on the runtime and waits for it; the body is read whole (as text, decoded by its
// charset, when `as_text`), at most `cap` bytes.
HttpOutcome exchange(const base::http::RequestBuilder& request, std::optional<std::uint64_t> cap = std::nullopt,
                     bool as_text = false);

}  // namespace quilm::testing
