/*
 * Signs users in and out and manages the offline credential, leaving the work to the panel
 * functions and turning their results into JSON or an error text. Signing in also records an audit
 * entry that tells the panel route from the local one. Setting the credential takes one of two
 * paths, first setup or change, depending on whether one is already stored.
 */
#include "commands/auth.h"

#include "base/json_decode.h"
#include "db/database.h"
#include "panel/gates.h"
#include "panel/local_credential.h"
#include "panel/session_store.h"
#include "panel/sign_in.h"

namespace quilm::commands {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::string_view kUsernameRule = "Username must be 1-64 characters";
constexpr std::string_view kOwnerOnly = "Only the owner can modify the offline credential";

}  // namespace

const base::json::RecordSpec& json_record(base::json::Type<LoginPayload>) {
  namespace j = base::json;
  static const j::RecordSpec spec{"LoginPayload",
                                  {
                                      j::required<&LoginPayload::username>("username"),
                                      j::required<&LoginPayload::password>("password"),
                                      j::optional<&LoginPayload::totp_code>("totpCode"),
                                  }};
  return spec;
}

// Takes the payload by value: the coroutine may be suspended, and its frame then owns the strings.
core::AsyncCommandResult login(LoginPayload payload) {
  auto attempt = panel::login({std::move(payload.username), std::move(payload.password), std::move(payload.totp_code)});
  auto signed_in = co_await std::move(attempt);
  if (!signed_in) co_return fail(std::move(signed_in.error()));
  // Refers into signed_in, which must therefore not be moved from or replaced before the last use
  // below.
  const panel::SessionUser& user = signed_in->user;
  if (signed_in->path == panel::SignInPath::panel) {
    db::record_audit(user.id, db::audit::kLoginVelmoracp, std::nullopt, std::nullopt);
  } else {
    db::record_audit(user.id, db::audit::kLoginLocal, std::nullopt, user.role);
  }
  co_return core::Json{panel::session_user_json(user)};
}

core::AsyncCommandResult logout() {
  if (auto user = panel::current_user_id(); !user) co_return fail(std::move(user.error()));
  auto signing_out = panel::logout();
  if (auto done = co_await std::move(signing_out); !done) co_return fail(std::move(done.error()));
  co_return core::json_null();
}

core::CommandResult get_current_user() {
  const auto user = panel::read_current_session();
  if (!user) return core::json_null();
  return core::Json{panel::session_user_json(*user)};
}

core::CommandResult has_local_credential() {
  // A failed lookup answers false here; set_local_credential reports the same failure as an error.
  return core::Json{panel::local_credential_exists().value_or(false) ? "true" : "false"};
}

core::CommandResult set_local_credential(const std::string& username, const std::string& password,
                                         const std::optional<std::string>& setup_key) {
  const auto exists = panel::local_credential_exists();
  if (!exists) return fail(exists.error());
  std::string role;
  if (!*exists) {
    if (!panel::username_length_ok(username)) return fail(std::string(kUsernameRule));
    // No session is asked for at first setup; the role follows from the environment's key and the
    // one given.
    role = panel::first_setup_role(panel::setup_key_from_env(), setup_key.value_or(""));
  } else {
    // A change: only a signed-in owner, and the role stays what it was.
    const auto user = panel::current_user_id();
    if (!user) return fail(user.error());
    // Tested before the username, so a caller who is not the owner gets the refusal whatever name
    // was sent.
    if (panel::unexpired_session_role(*user) != "owner") return fail(std::string(kOwnerOnly));
    if (!panel::username_length_ok(username)) return fail(std::string(kUsernameRule));
    role = panel::read_local_role();
  }
  // Hashed without the database lock.
  const auto phc = panel::hash_local_credential(username, password);
  if (!phc) return fail(phc.error());
  // The credential is stored nowhere earlier in this command: a failed check or hash has already
  // returned by now and leaves the stored one as it was.
  if (auto stored = panel::store_local_credential(*phc, role); !stored) return fail(std::move(stored.error()));
  return core::json_null();
}

}  // namespace quilm::commands
