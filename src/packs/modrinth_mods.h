#pragma once
// A server's Modrinth mods: the API base, which file extensions each engine takes, whether a mod is
// enabled, and the download of a mod's newest file into its folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http.h"
#include "db/sqlite.h"
#include "server/definitions.h"

namespace quilm::packs {

inline constexpr std::string_view kModrinthUserAgent = "QUILM-Launcher/0.1 (quilm-launcher)";
inline constexpr std::string_view kPublicModrinthApiBase = "https://api.modrinth.com";
// The largest mod file taken, announced or read.
inline constexpr std::uint64_t kModMaxBytes = 500'000'000;

// MODRINTH_API_BASE (read at each call) with every trailing "/" removed, else the public API; an empty
// value gives an empty base. Plain http only to localhost and 127.0.0.1: otherwise
// "MODRINTH_API_BASE must use HTTPS for non-local hosts (got: {value})".
std::expected<std::string, std::string> modrinth_api_base();

// A client for the Modrinth API and its CDN: the User-Agent on every request, https-only redirects.
std::expected<base::http::Client, std::string> modrinth_http_client(std::chrono::seconds timeout);

// The file extensions an engine's mods may have (the engine lower-cased, compared exactly).
std::vector<std::string_view> allowed_mod_extensions(std::string_view engine);

// The mod's source is "modrinth" and it is enabled (is_mod_enabled).
bool is_enabled_modrinth_mod(db::Connection& conn, std::string_view server_id, const server::ModEntry& mod);

// The ids of the definition's enabled Modrinth mods, in order (under the database lock).
std::vector<std::string> enabled_modrinth_mod_ids(const server::ServerConfig& config);

// One mod whose lookup or download failed, and why.
struct ModFailure {
  std::string mod_id;
  std::string error;
};

struct ModUpdateCheck {
  // the mods whose newest version_number differs from the declared one, in order
  std::vector<std::string> updates;
  // the mods that could not be checked: "HTTP {status}" for an answer that is not a success, else
  // "Modrinth API request failed: {}", "Failed to parse Modrinth response: {}", "Modrinth response is not
  // an array", "No versions found for mod {}", "No version number for mod {} latest version"
  std::vector<ModFailure> failed;
};

// The update check of the definition's Modrinth mods that declare a version (enabled or not). Fails only
// when the API base is refused or the client cannot be built.
boost::asio::awaitable<std::expected<ModUpdateCheck, std::string>> mods_with_updates(server::ServerConfig config);

// The folder a mod of the server is written to: for a mandatory mod the install folder, under a Minecraft
// server the content folder for the mod's category in it (mods/ for mods); else the client content folder
// of the server's engine for the category, else the install folder. "No install path configured for {id}"
// where an install folder is needed and the definition has none.
std::expected<std::filesystem::path, std::string> mod_destination_folder(const server::ServerConfig& config,
                                                                         const server::ModEntry& mod);

// The last component of a file name from the API, "/" and "\" both separating folders; none for an
// empty name, a root, a name ending in "..", or one holding a NUL.
std::optional<std::string> mod_file_name(std::string_view received);

// A mod file's body read chunk by chunk into memory, at most `max_bytes` (kModMaxBytes for downloads):
// "Mod file too large ({} bytes) — max 500MB" for a longer announced length, "Mod download exceeded 500MB
// limit — aborting" once the body passes it, "Download stream error: {}" when a chunk fails.
boost::asio::awaitable<std::expected<std::string, std::string>> read_mod_body(base::http::Response& response,
                                                                       std::uint64_t max_bytes);

// The newest file of the server's mod, fetched, checked against its listed SHA-512 and written into the
// server's folder for it (mod_destination_folder) by place_mod_file, whose refusals it answers; answers
// the file name written. Needs the permission "mods.download" and writes the audit row "mod_downloaded".
// Every failure is one text for the page.
boost::asio::awaitable<std::expected<std::string, std::string>> download_modrinth_mod(std::string server_id,
                                                                               std::string mod_id);

}  // namespace quilm::packs
