/*
 * Signs a user in with the panel and turns to the local credential when the panel gives no reply
 * or a 5xx status. login records the attempt before it contacts the panel, and both ways to
 * success end in finish, which stores the session and then clears the attempts. A 401, 403 or 429
 * from the panel is final and does not reach the local check. logout tells the panel if it can,
 * then deletes the stored sessions.
 */
#include "panel/sign_in.h"

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/reply_caps.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/runtime.h"
#include "db/database.h"
#include "panel/auth_response.h"
#include "panel/local_credential.h"
#include "panel/panel_client.h"
#include "panel/panel_url.h"

namespace quilm::panel {
namespace {

using SignInResult = std::expected<SignedIn, std::string>;

constexpr std::string_view kInvalidUsername = "Invalid username";
// The 15m is plain text, not derived from kLockoutWindowSeconds; change the two together.
constexpr std::string_view kTooManyFailed = "Too many failed attempts. Try again in 15m.";
constexpr std::string_view kPanelRateLimited = "Too many login attempts. Try again in a minute.";
constexpr std::string_view kTwoFactorRequired = "Two-factor authentication code required.";
constexpr std::string_view kAccountSuspended = "Account suspended.";
constexpr std::string_view kNoLocalCredential =
    "Cannot authenticate: VelmoraCP is offline and no local credential configured. Use set_local_credential to "
    "set one.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Stores the session, then clears the typed name's failed attempts.
SignInResult finish(const LoginInput& input, SessionUser user, const std::optional<std::string>& access_token,
                    SignInPath path) {
  // Storing comes first: if it fails, the sign-in fails and its attempt row keeps counting.
  if (auto stored = store_session(user, access_token); !stored) return std::unexpected(std::move(stored.error()));
  clear_auth_attempts(input.username);
  return SignedIn{std::move(user), path};
}

// The reference must stay valid across the suspension. login ensures this by awaiting the call at
// once on the input in its own frame.
boost::asio::awaitable<SignInResult> sign_in_locally(const LoginInput& input) {
  // Two reads, each under its own hold of the lock.
  const std::optional<std::string> stored = read_credential_hash();
  const std::string role = read_local_role();
  if (!stored) co_return fail(kNoLocalCredential);
  // By reference: the frame outlives the call (g++ 12 destroys by-value captures in co_await twice).
  auto verify = [&stored, &input] { return verify_local_credential(*stored, input.username, input.password); };
  const bool match = co_await core::spawn_blocking(verify);
  // The check answers only yes or no, so a wrong name and a wrong password give the same text.
  if (!match) co_return fail(kInvalidCredentials);
  // This path has no token, so session_access_token finds none for the session and logout skips
  // the panel.
  co_return finish(input, local_account_user(input.username, role), std::nullopt, SignInPath::local_credential);
}

}  // namespace

// Counts and records under one hold of the lock, so two sign-ins at the same moment cannot both
// pass on the same count. The row goes in as a failure beforehand and is removed by finish. A
// refused attempt adds no row, so trying again during the lockout does not prolong it. The age
// clean-up covers the rows of all names.
std::expected<void, std::string> admit_sign_in_attempt(std::string_view username, std::int64_t now) {
  auto guard = db::db_conn();
  const auto counted = guard->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM auth_attempts WHERE username = ?1 AND attempt_at > ?2 AND success = 0", username,
      now - kLockoutWindowSeconds);
  // Reaching the threshold already refuses: with that many failures inside the window, the next
  // attempt is turned away.
  if (counted.value_or(0) >= kLockoutThreshold) return fail(kTooManyFailed);
  (void)guard->execute("INSERT INTO auth_attempts (username, attempt_at, success) VALUES (?1, ?2, 0)", username, now);
  (void)guard->execute("DELETE FROM auth_attempts WHERE attempt_at < ?1", now - kAttemptRetentionSeconds);
  return {};
}

std::string sign_in_body(const LoginInput& input) {
  base::json::Writer w;
  w.object([&] {
    w.field("email", input.username).field("password", input.password);
    // A code of white space only is left out like an absent one, so the body has no empty "code".
    // The password goes out untrimmed.
    if (input.totp_code) {
      const std::string_view code = base::trim_white_space(*input.totp_code);
      if (!code.empty()) w.field("code", code);
    }
  });
  return w.take();
}

std::string refusal_text(std::string_view body) {
  // An empty or unparsable body becomes JSON null, which is no object and so ends at the last
  // return.
  const auto value = base::json::parse_untrusted(body).value_or(nlohmann::json());
  if (value.is_object()) {
    // A text in "error" wins over the flag: {"error":"Banned","two_factor_required":true} gives
    // "Banned". With "error":5 the flag decides. The flag must be the JSON value true; 1 or "true"
    // does not count.
    if (auto error = value.find("error"); error != value.end() && error->is_string()) return error->get<std::string>();
    if (auto flag = value.find("two_factor_required"); flag != value.end() && *flag == true) {
      return std::string(kTwoFactorRequired);
    }
  }
  return std::string(kAccountSuspended);
}

SessionUser local_account_user(std::string_view username, std::string_view role) {
  SessionUser user;
  // The id is new on each call and not tied to the name, so the delete by user id in store_session
  // matches no earlier local session; the new row takes over by its creation time.
  user.id = base::new_uuid_v4();
  user.username = std::string(username);
  user.role = std::string(role);
  // An exact comparison: "Owner" gets the smaller set below, with vip false and no donator tier.
  if (role == "owner") {
    user.permissions.assign(kKnownPermissions.begin(), kKnownPermissions.end());
    user.rank = 10;
    user.vip = true;
    user.donator_tier = "owner";
  } else {
    user.permissions = {"server.launch", "dashboard.view"};
    user.rank = 0;
  }
  return user;
}

boost::asio::awaitable<std::expected<SignedIn, std::string>> login(LoginInput input, UnixClock clock) {
  // Checked before the attempt is recorded, so a refused name leaves no row.
  if (!username_length_ok(input.username)) co_return fail(kInvalidUsername);
  // A given clock steers the attempt counting only; store_session takes the session's times from
  // db::unix_now.
  const std::int64_t now = clock ? clock() : db::unix_now();
  if (auto admitted = admit_sign_in_attempt(input.username, now); !admitted) {
    co_return std::unexpected(std::move(admitted.error()));
  }
  // From here on the attempt row stays unless the sign-in completes.
  const auto base = panel_base_url();
  // An unusable base URL or client ends the sign-in with its own error and does not lead to the
  // local credential.
  if (!base) co_return std::unexpected(base.error());
  const auto client = build_command_client(PanelRequest::sign_in);
  if (!client) co_return std::unexpected(client.error().text());

  auto request = panel_request(*client, PanelRequest::sign_in, panel_request_url(*base, PanelRequest::sign_in));
  request.json(sign_in_body(input));
  auto response = co_await request.send();
  // No status at all (unusable URL, connection, TLS, time-out, refused redirect): the local credential.
  if (!response) co_return co_await sign_in_locally(input);

  const int status = response->status();
  if (status >= 200 && status <= 299) {
    // The 5 s limit covers the body too: a body that stalls is an unreadable reply.
    const auto body = co_await response->bytes(base::http::kPanelReplyCap);
    if (!body) co_return fail(kInvalidCredentials);
    auto reply = read_auth_response(*body);
    // The panel did answer, so a malformed success reply counts as a failed sign-in and is not
    // retried locally.
    if (!reply) co_return fail(kInvalidCredentials);
    co_return finish(input, panel_session_user(*reply), reply->access_token, SignInPath::panel);
  }
  if (status == 401) co_return fail(kInvalidCredentials);
  if (status == 403) {
    const auto body = co_await response->text(base::http::kPanelReplyCap);
    // A body that cannot be read is passed on as empty text, for which refusal_text gives the
    // suspension message.
    co_return std::unexpected(refusal_text(body ? std::string_view(*body) : std::string_view()));
  }
  if (status == 429) co_return fail(kPanelRateLimited);
  // A server failure says nothing about the password, so the local credential decides. Other
  // statuses, such as 400 or 404, fall through to the refusal at the end.
  if (status >= 500 && status <= 599) co_return co_await sign_in_locally(input);
  (void)co_await response->bytes(base::http::kPanelReplyCap);
  co_return fail(kInvalidCredentials);
}

boost::asio::awaitable<std::expected<void, std::string>> logout() {
  // Without a current session or a token that opens, the panel call is skipped and only the
  // deletion below runs.
  if (const auto token = session_access_token()) {
    // Without a usable base URL or client the panel is not told; the sessions go all the same.
    const auto base = panel_base_url();
    const auto client = build_command_client(PanelRequest::sign_out);
    if (base && client) {
      const auto request =
          panel_request(*client, PanelRequest::sign_out, panel_request_url(*base, PanelRequest::sign_out), *token);
      (void)co_await request.send();  // status, body and failure alike are dropped
    }
  }
  // Has to follow the token read, since it removes the row the token comes from. Its database
  // error is the only one logout reports.
  co_return delete_all_sessions();
}

}  // namespace quilm::panel
