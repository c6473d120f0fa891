#include "commands/auth.h"

namespace quilm::commands {

core::AsyncCommandResult login(LoginPayload payload) {
  (void)payload;
  co_return core::not_available("login");
}

core::AsyncCommandResult logout() { co_return core::not_available("logout"); }

core::CommandResult get_current_user() { return core::not_available("get_current_user"); }

core::CommandResult has_local_credential() { return core::not_available("has_local_credential"); }

core::CommandResult set_local_credential(const std::string& username, const std::string& password,
                                         const std::optional<std::string>& setup_key) {
  (void)username;
  (void)password;
  (void)setup_key;
  return core::not_available("set_local_credential");
}

}  // namespace quilm::commands
