#pragma once
// Sign-in, sign-out and the local credential.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_decode_fwd.h"
#include "core/command_result.h"

namespace quilm::commands {

// Argument `payload` of login.
struct LoginPayload {
  std::string username;
  std::string password;
  std::optional<std::string> totp_code;  // "totpCode"
};

// Field table of the record above.
const base::json::RecordSpec& json_record(base::json::Type<LoginPayload>);

core::AsyncCommandResult login(LoginPayload payload);
core::AsyncCommandResult logout();
core::CommandResult get_current_user();
core::CommandResult has_local_credential();
core::CommandResult set_local_credential(const std::string& username, const std::string& password,
                                         const std::optional<std::string>& setup_key);

}  // namespace quilm::commands
