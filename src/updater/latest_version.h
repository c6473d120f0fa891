#pragma once
// Which version a managed server's update source offers, and whether an update counts as available.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/definitions.h"

namespace quilm::updater {

struct UpdateCheck {
  std::string server_id;
  std::optional<std::string> current_version;
  std::string latest_version;  // or "unknown"
  bool update_available = false;
  std::optional<std::string> release_notes;  // nothing fills it
  std::optional<std::uint64_t> size_bytes;   // nothing fills it

  bool operator==(const UpdateCheck&) const = default;
};

// {"server_id","current_version","latest_version","update_available","release_notes","size_bytes"}.
std::string update_check_json(const UpdateCheck& check);

// Base addresses of the update sources (scheme and host, no trailing "/"); the request paths are
// appended to them. Tests route these hosts to loopback fakes.
struct UpdateEndpoints {
  std::string steam_web_api = "https://api.steampowered.com";
  std::string fivem_changelog_api = "https://changelogs-live.fivem.net";
  std::string fivem_artifacts = "https://runtime.fivem.net";
  std::string modrinth_api = "https://api.modrinth.com";  // the public API, not the mod commands' setting
};

UpdateEndpoints update_endpoints();

// Digits only, at least one.
bool is_steam_app_id(std::string_view app_id);

// The build id of the installed application, read from "steamapps/appmanifest_{app id}.acf" in the
// install folder; none on any failure (no file, no UTF-8, no build id).
std::optional<std::string> installed_build_id(const std::string& install_dir, const std::string& app_id);

// "Invalid Steam app id: {}", the id in quoted form.
std::string invalid_steam_app_id(std::string_view app_id);

// "{api_base}/v2/project/{pack id}/version?limit=1", the id percent-encoded; none for an id that
// cannot be one path segment ("", ".", "..").
std::optional<std::string> modrinth_versions_url(std::string_view api_base, std::string_view pack_id);

// User-Agent of the Modrinth (and GitHub) clients.
inline constexpr const char* kUpdaterUserAgent = "QUILM-Launcher/0.1 (quilm-launcher)";

// Asks the source named by config.update.type; `current` is the installed version as the caller knows
// it. Fails with the message text ("No steamcmd appId for {}", the HTTP client's error text …).
boost::asio::awaitable<std::expected<UpdateCheck, std::string>> latest_version(server::ServerConfig config,
                                                                        std::optional<std::string> current);

}  // namespace quilm::updater
