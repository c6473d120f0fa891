/*
 * Turns the body of an update feed into an offer, or into a reason why there is none, and writes
 * an offer out as JSON for the page. Reading goes in stages: the shape of the feed, the comparison
 * of versions, then the entry for this platform. Each stage returns early, so an offer exists only
 * when all of them passed.
 */
#include "shell/update_feed.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/semver.h"
#include "base/url.h"

namespace quilm::shell {
namespace {

using Json = nlohmann::json;

// A member of the wrong type counts as missing, so the callers have one case to handle instead of
// two.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_https(std::string_view url) {
  const auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == "https";
}

}  // namespace

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view body,
                                                                        std::string_view current_version) {
  // A body that fails to parse becomes a JSON null, which the object check below refuses with the
  // same message as an array or a number.
  const Json feed = base::json::parse_untrusted(body).value_or(Json());
  if (!feed.is_object()) return std::unexpected("the update feed is not a JSON object");
  const auto version = text_member(feed, "version");
  if (!version) return std::unexpected("the update feed has no version");
  const auto offered = base::parse_semver(*version);
  if (!offered) return std::unexpected(fmt::format("the update feed's version {} is not a semantic version", *version));
  const auto running = base::parse_semver(current_version);
  if (!running)
    return std::unexpected(fmt::format("the running version {} is not a semantic version", current_version));
  // This comes before the platform lookup, so a feed offering 1.2.0 to a running 1.2.0 gives no
  // offer and no error, even without an entry for this platform.
  if (base::compare_semver(*offered, *running) != std::strong_ordering::greater) return std::nullopt;

  const auto platforms = feed.find("platforms");
  // Stays null when "platforms" or the entry is missing or is no object, so one check below covers
  // all of these.
  const Json* entry = nullptr;
  if (platforms != feed.end() && platforms->is_object()) {
    if (const auto it = platforms->find(std::string(kUpdatePlatform)); it != platforms->end() && it->is_object())
      entry = &*it;
  }
  if (entry == nullptr) return std::unexpected(fmt::format("the update feed has no {} entry", kUpdatePlatform));
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) {
    return std::unexpected(fmt::format("the update feed's {} entry needs a url and a signature", kUpdatePlatform));
  }
  if (!is_https(*url)) return std::unexpected(fmt::format("the update download must use HTTPS (got: {})", *url));

  UpdateOffer offer;
  offer.version = *version;
  offer.current_version = std::string(current_version);
  // Notes and date are optional, and one of the wrong type is left out instead of failing the
  // offer.
  offer.notes = text_member(feed, "notes");
  offer.pub_date = text_member(feed, "pub_date");
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return offer;
}

// The names change on the way: pub_date becomes "date" and notes becomes "body". The rid is the
// caller's number and is written as given.
std::string update_offer_json(const UpdateOffer& offer, std::int64_t rid) {
  base::json::Writer w;
  w.object([&] {
    w.field("rid", rid)
        .field("currentVersion", offer.current_version)
        .field("version", offer.version)
        .field("date", offer.pub_date)
        .field("body", offer.notes);
  });
  return w.take();
}

}  // namespace quilm::shell
