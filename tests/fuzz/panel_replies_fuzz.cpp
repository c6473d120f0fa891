// The panel's replies as the sign-in and the server sync read them: the sign-in reply (read_auth_response,
// then the session user it becomes) and the server list (read_server_list). A session user holds only
// known permissions and roles and an allowed picture address; every error text is UTF-8.

#include <algorithm>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "panel/auth_response.h"
#include "panel/server_sync.h"

namespace panel = quilm::panel;

template <std::size_t N>
bool known(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = quilm::fuzz::as_text(data, size);

  if (const auto reply = panel::read_auth_response(body)) {
    const auto user = panel::panel_session_user(*reply);
    QUILM_FUZZ_CHECK(user.id == std::to_string(reply->id.value));
    for (const auto& permission : user.permissions) QUILM_FUZZ_CHECK(known(panel::kKnownPermissions, permission));
    for (const auto& [server, role] : user.server_roles) QUILM_FUZZ_CHECK(known(panel::kKnownRoles, role));
    QUILM_FUZZ_CHECK(!user.avatar_url || panel::avatar_url_allowed(*user.avatar_url));
  } else {
    QUILM_FUZZ_CHECK(quilm::base::is_utf8(reply.error()));
  }

  if (const auto list = panel::read_server_list(body); !list) QUILM_FUZZ_CHECK(quilm::base::is_utf8(list.error()));
  return 0;
}
