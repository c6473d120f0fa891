#include "core/gates.h"

namespace quilm::core {

// Placeholder until the session store lands: nobody is signed in.
GateResult current_user_id() { return std::unexpected(std::string(kNotAuthenticated)); }

GateResult require_permission(std::string_view permission) {
  (void)permission;
  return std::unexpected(std::string(kNotAuthenticated));
}

GateResult require_server_permission(std::string_view permission, std::string_view server_id) {
  (void)permission;
  (void)server_id;
  return std::unexpected(std::string(kNotAuthenticated));
}

}  // namespace quilm::core
