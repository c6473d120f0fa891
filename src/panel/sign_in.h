#pragma once
// Sign-in: a lock-out per user name, then the panel's check of the user name and password, and when the
// panel cannot be reached (or answers 5xx) the local credential. On success the session is stored and
// the user name's failed attempts are cleared; the caller writes the audit row.
//
// Sign-out: the panel is told when the session holds its token, then every session goes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "panel/session_store.h"

namespace quilm::panel {

struct LoginInput {
  std::string username;  // as typed: never trimmed, letter case kept
  std::string password;
  std::optional<std::string> totp_code;
};

enum class SignInPath { panel, local_credential };

struct SignedIn {
  SessionUser user;
  SignInPath path = SignInPath::panel;
};

// Lock-out: with 5 or more failed attempts of one user name newer than now - 900 s the sign-in is
// refused; rows of every name older than now - 1800 s are pruned at each admitted attempt.
inline constexpr std::int64_t kLockoutWindowSeconds = 900;
inline constexpr std::int64_t kLockoutThreshold = 5;
inline constexpr std::int64_t kAttemptRetentionSeconds = 1800;

inline constexpr std::string_view kInvalidCredentials = "Invalid username or password";

// Unix seconds; tests fix it.
using UnixClock = std::function<std::int64_t()>;

// Counts the name's recent failures and, below the threshold, records this attempt and prunes old
// rows, all under one hold of the database lock. Refused: "Too many failed attempts. Try again in 15m."
// (no row added). A failed count reads as 0; failed writes are ignored.
std::expected<void, std::string> admit_sign_in_attempt(std::string_view username, std::int64_t now);

// {"email","password"} and "code" (trimmed) when the code is not empty after trimming.
std::string sign_in_body(const LoginInput& input);

// The error text of a 403 reply body: its text member "error" (even when empty), else the two-factor
// request when "two_factor_required" is true, else "Account suspended.".
std::string refusal_text(std::string_view body);

// The local account's session user for `role` ("owner" gets every permission, rank 10, vip and the
// tier "owner"; any other role two permissions and rank 0), with a fresh UUID as id.
SessionUser local_account_user(std::string_view username, std::string_view role);

// The whole sign-in. Errors are the texts the sign-in screen shows.
boost::asio::awaitable<std::expected<SignedIn, std::string>> login(LoginInput input, UnixClock clock = {});

// Sends the panel's sign-out request with the current session's token, when there is one (a refused
// base URL, a client that cannot be built and every outcome of the request are dropped; no lock is
// held while it runs), then deletes every session row. Error: the database's text of the delete.
boost::asio::awaitable<std::expected<void, std::string>> logout();

}  // namespace quilm::panel
