// The guard on values that go onto an SSH command line (hosts, users and ports from definitions and the
// panel's cache): an accepted value holds none of the refused characters and no leading '-'; a refusal's
// text is UTF-8 and names the value.

#include <string>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "server/ssh_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = quilm::fuzz::as_text(data, size);
  auto checked = quilm::server::check_ssh_arg(value, "host");
  if (checked) {
    static constexpr std::string_view kRefused(";`\n\r\0&|$()><'\"", 15);
    QUILM_FUZZ_CHECK(value.find_first_of(kRefused) == std::string_view::npos);
    QUILM_FUZZ_CHECK(!value.starts_with('-'));
  } else {
    QUILM_FUZZ_CHECK(quilm::base::is_utf8(checked.error()));
    QUILM_FUZZ_CHECK(checked.error().starts_with("SSH host "));
  }
  return 0;
}
