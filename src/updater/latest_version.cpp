/*
 * Asks a server's update source for its newest version and compares that with what is installed.
 * latest_version chooses a lookup by update type; each one builds a short-lived client, reads one
 * JSON reply and fills an UpdateCheck, which update_check_json turns into text. Transport failures
 * come back as errors, while a reply without the expected fields still gives a result with a
 * fallback version. The app id checks, the Modrinth URL and the endpoints defined here also serve
 * the code that applies updates.
 */
#include "updater/latest_version.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json_write.h"
#include "base/quoted_form.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/runtime.h"
#include "updater/downloads.h"
#include "updater/steamcmd.h"

namespace quilm::updater {

// The app id becomes part of a file name, so callers check it with is_steam_app_id first. A
// missing or unreadable manifest, or one that is not UTF-8, gives no build id instead of an error.
std::optional<std::string> installed_build_id(const std::string& install_dir, const std::string& app_id) {
  auto file = std::filesystem::path(install_dir) / "steamapps" / fmt::format("appmanifest_{}.acf", app_id);
  auto manifest = base::read_whole_file(file);
  if (!manifest || !base::is_utf8(*manifest)) return std::nullopt;
  return read_build_id(*manifest);
}

namespace {

using namespace std::chrono_literals;
namespace http = base::http;

constexpr auto kLookupTimeout = 8s;

boost::asio::awaitable<std::expected<UpdateCheck, std::string>> steam_lookup(server::ServerConfig config,
                                                                      std::optional<std::string> current) {
  if (!config.update.app_id) co_return std::unexpected(fmt::format("No steamcmd appId for {}", config.id));
  const std::string app_id = *config.update.app_id;
  // The id names a file and goes into the query: anything but digits is no Steam app id.
  if (!is_steam_app_id(app_id)) co_return std::unexpected(invalid_steam_app_id(app_id));
  std::optional<std::string> build_id;
  if (auto install = config.install_path.current()) {
    auto read_installed = [dir = *install, app_id] { return installed_build_id(dir, app_id); };
    // Reading the manifest is blocking file work, so it runs outside the coroutine; the lambda
    // owns copies of both strings.
    build_id = co_await core::spawn_blocking(std::move(read_installed));
  }
  // The manifest on disk outranks the caller's version, and "0" stands in when neither is known.
  // With no manifest and a current version of "1234", the query carries version=1234.
  std::string sent = build_id ? *build_id : current ? *current : std::string("0");

  auto client = http::Client::build({.timeout = kLookupTimeout});
  if (!client) co_return std::unexpected(client.error().text());
  const std::string url =
      fmt::format("{}/ISteamApps/UpToDateCheck/v1/?appid={}&version={}", update_endpoints().steam_web_api,
                  base::percent_encode_component(app_id), base::percent_encode_component(sent));
  auto reply = co_await get_json(*client, url);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // Both stay JSON null when the reply lacks them, and the type tests below then choose the
  // fallbacks.
  nlohmann::json up_to_date, required;
  if (reply->is_object() && reply->contains("response") && (*reply)["response"].is_object()) {
    const auto& response = (*reply)["response"];
    if (response.contains("up_to_date")) up_to_date = response["up_to_date"];
    if (response.contains("required_version")) required = response["required_version"];
  }
  UpdateCheck check;
  check.server_id = config.id;
  // The parser stores non-negative integers as unsigned, so this branch comes first and keeps
  // values too large for int64_t intact. A negative, missing or non-integer value falls back to
  // the version sent.
  if (required.is_number_unsigned()) {
    check.latest_version = std::to_string(required.get<std::uint64_t>());
  } else if (required.is_number_integer() && required.get<std::int64_t>() >= 0) {
    check.latest_version = std::to_string(required.get<std::int64_t>());
  } else {
    check.latest_version = sent;
  }
  // An unknown version is reported as absent; the "0" used in the query is not shown as installed.
  check.current_version = build_id ? build_id : current;
  // Only an explicit false announces an update. If 1234 was sent and the reply has up_to_date
  // false and required_version 1500, the result is latest "1500" with an update available.
  check.update_available = up_to_date.is_boolean() && !up_to_date.get<bool>();
  co_return check;
}

boost::asio::awaitable<std::expected<UpdateCheck, std::string>> fivem_lookup(server::ServerConfig config,
                                                                      std::optional<std::string> current) {
  // A time-out like the other lookups: a changelog API that never answers would stall every later check.
  auto client = http::Client::build({.timeout = kLookupTimeout});
  if (!client) co_return std::unexpected(client.error().text());
  const std::string url =
      fmt::format("{}/api/changelog/versions/linux/server", update_endpoints().fivem_changelog_api);
  auto reply = co_await get_json(*client, url);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  UpdateCheck check;
  check.server_id = config.id;
  check.latest_version = "unknown";
  if (reply->is_object() && reply->contains("recommended") && (*reply)["recommended"].is_string()) {
    check.latest_version = (*reply)["recommended"].get<std::string>();
  }
  // With no known current version an update is offered. The comparison must precede the move of
  // `current` on the next line.
  check.update_available = !current || *current != check.latest_version;
  check.current_version = std::move(current);
  co_return check;
}

boost::asio::awaitable<std::expected<UpdateCheck, std::string>> modrinth_lookup(server::ServerConfig config,
                                                                         std::optional<std::string> current) {
  if (!config.update.pack_id) co_return std::unexpected(fmt::format("No packId configured for {}", config.id));
  auto client = http::Client::build({.timeout = kLookupTimeout, .user_agent = kUpdaterUserAgent});
  if (!client) co_return std::unexpected(client.error().text());
  auto url = modrinth_versions_url(update_endpoints().modrinth_api, *config.update.pack_id);
  if (!url) co_return std::unexpected(http::Error(http::ErrorKind::builder).text());
  auto reply = co_await get_json(*client, std::move(*url));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  UpdateCheck check;
  check.server_id = config.id;
  check.latest_version = "unknown";
  if (reply->is_array() && !reply->empty()) {
    const auto& first = (*reply)[0];
    if (first.is_object() && first.contains("version_number") && first["version_number"].is_string()) {
      check.latest_version = first["version_number"].get<std::string>();
    }
  }
  // Unlike the FiveM lookup, no known current version means no update is offered. Versions are
  // compared for equality, not order: "1.2" against "1.3" and "1.3" against "1.2" both count as an
  // update.
  check.update_available = current && *current != check.latest_version && check.latest_version != "unknown";
  check.current_version = std::move(current);
  co_return check;
}

}  // namespace

// The lookups in this namespace set neither release_notes nor size_bytes, so those go out with
// their defaults.
std::string update_check_json(const UpdateCheck& check) {
  base::json::Writer w;
  w.begin_object()
      .field("server_id", check.server_id)
      .field("current_version", check.current_version)
      .field("latest_version", check.latest_version)
      .field("update_available", check.update_available)
      .field("release_notes", check.release_notes)
      .field("size_bytes", check.size_bytes)
      .end_object();
  return w.take();
}

// Guards both the manifest's file name and SteamCMD's argument; run it before using an id from the
// configuration.
bool is_steam_app_id(std::string_view app_id) { return base::is_ascii_digits(app_id); }

std::string invalid_steam_app_id(std::string_view app_id) {
  return fmt::format("Invalid Steam app id: {}", base::quoted_form(app_id));
}

// limit=1 asks for a single version, which is why callers read only element 0. No value means the
// id cannot be a path segment, and callers report that as a request that could not be built.
std::optional<std::string> modrinth_versions_url(std::string_view api_base, std::string_view pack_id) {
  auto segment = base::url_path_segment(pack_id);
  if (!segment) return std::nullopt;
  return fmt::format("{}/v2/project/{}/version?limit=1", api_base, *segment);
}

// The lookups and the update procedures both take their base addresses from here, so a check and
// the update after it address the same services.
UpdateEndpoints update_endpoints() { return {}; }

// `custom` and `git_hub` have no lookup: they succeed with "unknown" and no update offered,
// without any request, even though apply_update can install a GitHub asset.
boost::asio::awaitable<std::expected<UpdateCheck, std::string>> latest_version(server::ServerConfig config,
                                                                        std::optional<std::string> current) {
  switch (config.update.type) {
    case server::UpdateType::steamcmd:
      co_return co_await steam_lookup(std::move(config), std::move(current));
    case server::UpdateType::fivem_artifact:
      co_return co_await fivem_lookup(std::move(config), std::move(current));
    case server::UpdateType::modrinth:
      co_return co_await modrinth_lookup(std::move(config), std::move(current));
    case server::UpdateType::custom:
    case server::UpdateType::git_hub:
      break;
  }
  UpdateCheck check;
  check.server_id = config.id;
  check.latest_version = "unknown";
  check.update_available = false;
  check.current_version = std::move(current);
  co_return check;
}

}  // namespace quilm::updater
