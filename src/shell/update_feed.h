#pragma once
// The self-update feed: {version, notes, pub_date, platforms: {"linux-x86_64": {url, signature}}}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::shell {

// The platform key of this build's entry in the feed.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // https only
  std::string signature;  // the Base64 of the download's .minisig text

  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// The offer of a feed body: none when its version is not above `current_version`. Refused: a body that
// is no JSON object, a version that is no semantic version, a newer version without this platform's
// entry or with a download URL that is not https.
std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view body,
                                                                        std::string_view current_version);

// The offer as the page sees it: {version, currentVersion, date, body}.
std::string update_offer_json(const UpdateOffer& offer, std::int64_t rid);

}  // namespace quilm::shell
