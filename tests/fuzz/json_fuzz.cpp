// The strict JSON reader on the texts it meets from outside: server definition files, the panel's status
// list, and the session columns the panel's sign-in fills (permission list, server roles). A definition
// that reads is written and read again to the same record; every error text is UTF-8.

#include <map>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "monitor/monitor_loop.h"
#include "server/definitions.h"

namespace json = quilm::base::json;
using quilm::base::is_utf8;

template <class Result>
void check_error_text(const Result& result) {
  if (result || is_utf8(result.error())) return;
  std::fprintf(stderr, "error text: %s\n", quilm::base::utf8_lossy(result.error()).c_str());
  QUILM_FUZZ_CHECK(is_utf8(result.error()));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quilm::fuzz::as_text(data, size);

  auto config = quilm::server::deserialize_server_config(text);
  check_error_text(config);
  if (config) {
    const std::string written = quilm::server::serialize_server_config(*config);
    auto again = quilm::server::deserialize_server_config(written);
    QUILM_FUZZ_CHECK(again.has_value());
    QUILM_FUZZ_CHECK(*again == *config);
    QUILM_FUZZ_CHECK(quilm::server::serialize_server_config(*again) == written);
  }

  check_error_text(quilm::monitor::parse_panel_status_reply(text));
  check_error_text(json::decode<std::vector<std::string>>(text));
  check_error_text(json::decode<std::map<std::string, std::string>>(text));
  return 0;
}
