/*
 * Decodes the panel's sign-in reply and reduces it to a SessionUser. read_auth_response decodes
 * through the record spec and the id codec; panel_session_user then converts the result with
 * role_for_rank and avatar_url_allowed. Decoding refuses a reply of the wrong shape, while the
 * conversion has no error result: it drops or caps values it does not accept. access_token is not
 * carried into the session user, so a caller that needs it must take it from the reply.
 */
#include "panel/auth_response.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json_decode.h"
#include "base/url.h"
#include "panel/panel_url.h"

namespace quilm::base::json {

// This specialisation must stay ahead of the record spec, whose id member is decoded with it.
template <>
struct Codec<panel::PanelAccountId> : ScalarCodec<panel::PanelAccountId> {
  static std::string expected() { return "an unsigned integer or a string of digits"; }

  static bool scalar(void* target, const Scalar& v, Context& ctx) {
    auto& id = static_cast<panel::PanelAccountId*>(target)->value;
    switch (v.kind) {
      case Scalar::Kind::unsigned_integer:
        id = v.unsigned_integer;
        return true;
      case Scalar::Kind::integer:
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (v.integer < 0) return detail::fail(ctx, "negative id");
        id = static_cast<std::uint64_t>(v.integer);
        return true;
      case Scalar::Kind::string:
        if (auto parsed = from_text(v.string)) {
          id = *parsed;
          return true;
        }
        return detail::fail(ctx, fmt::format("invalid id string: {}", v.string));
      default:
        return detail::type_mismatch(ctx, v, expected());
    }
  }

  // An optional "+" and one or more decimal digits, within u64.
  static std::optional<std::uint64_t> from_text(std::string_view text) {
    // std::from_chars does not accept a leading "+", so one is removed here; "++5" leaves "+5",
    // which the digit test refuses.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (!base::is_ascii_digits(text)) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone do not guarantee a fit: 18446744073709551616 is one past the u64 range and is
    // reported through error.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
};

}  // namespace quilm::base::json

namespace quilm::panel {

const base::json::RecordSpec& json_record(base::json::Type<VelmoraAuthResponse>) {
  namespace j = base::json;
  using R = VelmoraAuthResponse;
  // Only id and username are required; a reply with just these two becomes a "member" without
  // permissions.
  static const j::RecordSpec spec{"VelmoraAuthResponse",
                                  {
                                      j::required<&R::id>("id"),
                                      j::required<&R::username>("username"),
                                      j::optional<&R::rank>("rank"),
                                      j::optional<&R::vip>("vip"),
                                      j::optional<&R::donator_tier>("donator_tier"),
                                      j::optional<&R::avatar_url>("avatar_url"),
                                      j::defaulted<&R::permissions>("permissions"),
                                      j::defaulted<&R::server_roles>("server_roles"),
                                      j::optional<&R::access_token>("access_token"),
                                  }};
  return spec;
}

namespace {

constexpr std::uint32_t kMaxStoredRank = 10;

template <std::size_t N>
bool known(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::expected<VelmoraAuthResponse, std::string> read_auth_response(std::string_view body) {
  return base::json::decode<VelmoraAuthResponse>(body);
}

std::string_view role_for_rank(std::optional<std::uint32_t> rank) {
  const std::uint32_t value = rank.value_or(0);
  // The thresholds are tested from the highest down, as rank 7 would also pass the test for 5.
  if (value >= 7) return "owner";
  if (value >= 5) return "admin";
  return "member";
}

bool avatar_url_allowed(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://localhost") && !url.starts_with("http://127.0.0.1")) {
    return false;
  }
  const auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  // The prefix test alone would let through a longer host name that merely begins with localhost,
  // so the parsed host decides for http.
  return parsed->scheme() == "https" || (parsed->scheme() == "http" && is_local_http_host(*parsed));
}

SessionUser panel_session_user(const VelmoraAuthResponse& reply) {
  SessionUser user;
  user.id = std::to_string(reply.id.value);
  user.username = reply.username;
  user.role = std::string(role_for_rank(reply.rank));
  // A missing rank stays unset although it counts as 0 for the role. Rank 12 is stored as 10 and
  // gives "owner".
  if (reply.rank) user.rank = std::min(*reply.rank, kMaxStoredRank);
  user.vip = reply.vip.value_or(false);
  user.donator_tier = reply.donator_tier;
  // A refused picture address only leaves the avatar unset; the rest of the user is still built.
  if (reply.avatar_url && avatar_url_allowed(*reply.avatar_url)) user.avatar_url = reply.avatar_url;
  for (const auto& permission : reply.permissions) {
    if (known(kKnownPermissions, permission)) user.permissions.push_back(permission);
  }
  for (const auto& [server_id, role] : reply.server_roles) {
    // A server with an unknown role gets no entry at all, rather than a lesser role.
    if (known(kKnownRoles, role)) user.server_roles.emplace(server_id, role);
  }
  return user;
}

}  // namespace quilm::panel
