// The status probes' readers, on reply bodies: txAdmin's players.json and info.json, the Palworld and
// generic REST counts (the body read as JSON the way the HTTP client reads it), the Minecraft "list" text
// and the decimal counts inside them.

#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "monitor/probe_http.h"
#include "monitor/probe_rcon.h"

namespace monitor = quilm::monitor;

namespace {

// What parse_u32_decimal reads back: the digits without the sign and leading zeros.
std::string canonical_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = quilm::fuzz::as_text(data, size);

  // Response::json: the whole body as one JSON value, anything else refused.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_discarded()) {
    (void)monitor::txadmin_player_count(value);
    auto info = monitor::txadmin_info(value);
    if (info.version) QUILM_FUZZ_CHECK(quilm::base::is_utf8(*info.version));
    (void)monitor::palworld_player_count(value);
    (void)monitor::rest_player_count(value);
  }

  (void)monitor::parse_minecraft_list(body);
  (void)monitor::parse_minecraft_list(quilm::base::utf8_lossy(body));

  if (auto n = monitor::parse_u32_decimal(body)) QUILM_FUZZ_CHECK(std::to_string(*n) == canonical_decimal(body));
  return 0;
}
