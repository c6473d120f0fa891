/*
 * Looks up mods on the Modrinth API, reports which have another newest version, and downloads a
 * mod into its folder. The API base and the HTTP client are made afresh for each operation, and
 * both can refuse. A download runs from the permission check through the definition, target
 * folder, listing and body to the digest check, and nothing is written to disk before the digest
 * matches. Names and URLs from the listing pass through listed_file before use. Failures travel
 * back as the text shown to the user.
 */
#include "packs/modrinth_mods.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/lower_case.h"
#include "base/os_error.h"
#include "base/reply_caps.h"
#include "base/utf8.h"
#include "client/content_dirs.h"
#include "db/database.h"
#include "packs/mod_files.h"
#include "packs/mod_list.h"
#include "packs/pack_files.h"
#include "panel/gates.h"
#include "panel/panel_url.h"
#include "server/registry.h"
#include "updater/latest_version.h"

namespace quilm::packs {

namespace fs = std::filesystem;
namespace http = base::http;
using Outcome = std::expected<std::string, std::string>;

std::expected<std::string, std::string> modrinth_api_base() {
  const char* raw = std::getenv("MODRINTH_API_BASE");
  // An unset variable and one that is not valid UTF-8 both fall back to the public API.
  if (raw == nullptr || !base::is_utf8(raw)) return std::string(kPublicModrinthApiBase);
  std::string value(raw);
  // Plain HTTP is accepted for local hosts, which allows a test server on the same machine.
  if (panel::is_plain_http_to_remote_host(value))
    return std::unexpected("MODRINTH_API_BASE must use HTTPS for non-local hosts (got: " + value + ")");
  while (!value.empty() && value.back() == '/') value.pop_back();
  // Trailing slashes are gone by now, so a base ending in "/v2//" comes back ending in "/v2" and a
  // path can be appended with one slash.
  return value;
}

// The timeout is the caller's choice: 10 s for the update check, 30 s for a download's listing.
// Redirects are followed to HTTPS addresses alone, so a reply cannot move the transfer to plain
// HTTP.
std::expected<http::Client, std::string> modrinth_http_client(std::chrono::seconds timeout) {
  auto client = http::Client::build(http::ClientOptions{
      .timeout = timeout,
      .connect_timeout = std::nullopt,
      .user_agent = std::string(kModrinthUserAgent),
      .default_headers = {},
      .redirects = http::RedirectPolicy::https_only(),
  });
  if (!client) return std::unexpected(client.error().text());
  return std::move(*client);
}

// The engine name is matched without regard to case, so "GMod" gives .gma and .zip. An unknown
// engine gets .zip alone. Entries must be lower case with their dot, since listed_file compares
// them with the end of a lowered file name.
std::vector<std::string_view> allowed_mod_extensions(std::string_view engine) {
  const std::string name = base::unicode_lower(engine);
  if (name == "fivem") return {".zip", ".lua", ".dll"};
  if (name == "gmod" || name == "garrysmod" || name == "garry's mod") return {".gma", ".zip"};
  if (name == "minecraft") return {".jar", ".zip"};
  return {".zip"};
}

bool is_enabled_modrinth_mod(db::Connection& conn, std::string_view server_id, const server::ModEntry& mod) {
  // The source is tested first, so mods from elsewhere cost no database query.
  return mod.source == "modrinth" && is_mod_enabled(conn, server_id, mod);
}

std::vector<std::string> enabled_modrinth_mod_ids(const server::ServerConfig& config) {
  std::vector<std::string> ids;
  // One lock for the whole walk; is_enabled_modrinth_mod works on the connection it is given and
  // takes none itself.
  auto guard = db::db_conn();
  for (const server::ModEntry& mod : config.mods) {
    if (is_enabled_modrinth_mod(*guard, config.id, mod)) ids.push_back(mod.id);
  }
  return ids;
}

namespace {

// The newest version_number of a mod, or the text of the failed lookup.
boost::asio::awaitable<std::expected<std::string, std::string>> newest_version_number(const http::Client& client,
                                                                              const std::string& api_base,
                                                                              const std::string& mod_id) {
  auto url = updater::modrinth_versions_url(api_base, mod_id);
  // No request exists yet at this point, so the text is built from a builder error to read like
  // the other request failures.
  if (!url) co_return std::unexpected("Modrinth API request failed: " + http::Error(http::ErrorKind::builder).text());
  auto request = client.get(std::move(*url));
  auto response = co_await request.send();
  if (!response) co_return std::unexpected("Modrinth API request failed: " + response.error().text());
  // The status says more than the parse error of its body would.
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(fmt::format("HTTP {}", response->status()));
  auto versions = co_await response->json(http::kContentApiReplyCap);
  if (!versions) co_return std::unexpected("Failed to parse Modrinth response: " + versions.error().text());
  // An error object sent with a success status ends here instead of being indexed as a list.
  if (!versions->is_array()) co_return std::unexpected("Modrinth response is not an array");
  if (versions->empty()) co_return std::unexpected(fmt::format("No versions found for mod {}", mod_id));
  const nlohmann::json& newest = versions->front();
  // find is called on objects alone; for anything else end() merely fills the variable, and the
  // next test rejects the value before the iterator is read.
  const auto number = newest.is_object() ? newest.find("version_number") : newest.end();
  if (!newest.is_object() || number == newest.end() || !number->is_string())
    co_return std::unexpected(fmt::format("No version number for mod {} latest version", mod_id));
  co_return number->get<std::string>();
}

}  // namespace

// The config is taken by value because the candidates point into its mods; the coroutine's own
// copy keeps those pointers valid across every co_await.
boost::asio::awaitable<std::expected<ModUpdateCheck, std::string>> mods_with_updates(server::ServerConfig config) {
  ModUpdateCheck check;
  std::vector<const server::ModEntry*> candidates;
  for (const server::ModEntry& mod : config.mods) {
    // A mod without a version in the definition has nothing to compare with and is left out. The
    // enabled flag plays no part here.
    if (mod.source == "modrinth" && mod.version) candidates.push_back(&mod);
  }
  // With nothing to ask, the check succeeds before the API base is read, so a bad setting cannot
  // fail it.
  if (candidates.empty()) co_return check;
  auto api_base = modrinth_api_base();
  if (!api_base) co_return std::unexpected(std::move(api_base.error()));
  auto client = modrinth_http_client(std::chrono::seconds(10));
  if (!client) co_return std::unexpected(std::move(client.error()));
  for (const server::ModEntry* mod : candidates) {
    auto lookup = newest_version_number(*client, *api_base, mod->id);
    auto number = co_await std::move(lookup);
    if (!number) {
      // One failed lookup is noted beside its mod id and the remaining mods are still asked.
      check.failed.push_back({mod->id, std::move(number.error())});
    } else if (*number != *mod->version) {
      // The versions are compared as text, without any ordering: 1.2.0 against 1.2.1 is an update,
      // and so is 1.2 against 1.2.0.
      check.updates.push_back(mod->id);
    }
  }
  co_return check;
}

// Reduces a received path to its last real component, with both slash kinds as separators on every
// platform. "C:\mods\a.jar" loses "C:", splits into an empty part, "mods" and "a.jar", and gives
// "a.jar".
std::optional<std::string> mod_file_name(std::string_view received) {
  // The name later reaches C file calls, which would stop at a NUL and act on a shorter name than
  // the one checked.
  if (received.find('\0') != std::string_view::npos) return std::nullopt;
  // A drive prefix ("C:") is no part of the name.
  if (received.size() >= 2 && received[1] == ':' &&
      ((received[0] >= 'A' && received[0] <= 'Z') || (received[0] >= 'a' && received[0] <= 'z')))
    received.remove_prefix(2);
  std::string_view last;
  std::size_t start = 0;
  // The bound includes size() so that an empty tail gets its own round; the step past the end then
  // stops the loop.
  while (start <= received.size()) {
    std::size_t end = received.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = received.size();
    const std::string_view part = received.substr(start, end - start);
    // Empty and "." parts do not replace the last name, so "a.jar/" and "a.jar/." both give
    // "a.jar".
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // ".." is kept as a part on purpose: "mods/.." ends in it and is refused, where skipping it
  // would wrongly yield "mods".
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

namespace {

// The first file of the newest version, as the API lists it.
struct ListedFile {
  std::string url;
  // The digest as listed; the downloaded bytes must hash to exactly this text.
  std::string sha512;
  std::string file_name;
};

// Turns the listing into a URL, digest and file name that have all passed their checks, or the
// text of the first check that failed. A missing digest is an error, so no download goes ahead
// without something to verify it against.
std::expected<ListedFile, std::string> listed_file(const nlohmann::json& versions, const server::ServerConfig& config,
                                                   const std::string& mod_id) {
  if (!versions.is_array()) return std::unexpected("Modrinth response is not an array");
  if (versions.empty()) return std::unexpected(fmt::format("No versions found for mod {}", mod_id));
  const nlohmann::json& version = versions.front();
  // The contains test must come first: on a const object the index operator requires the key to
  // exist.
  const nlohmann::json* files = version.is_object() && version.contains("files") ? &version["files"] : nullptr;
  if (files == nullptr || !files->is_array() || files->empty())
    return std::unexpected(fmt::format("No files found for mod {} latest version", mod_id));
  const nlohmann::json& file = files->front();
  // Returns a pointer into the parsed listing, not a copy, so the listing must outlive its use;
  // null stands for a missing key, a value that is no string, or a parent that is no object.
  const auto text_at = [&](const nlohmann::json& object, const char* key) -> const std::string* {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };

  ListedFile out;
  const std::string* url = text_at(file, "url");
  if (url == nullptr) return std::unexpected("Missing download URL in Modrinth response");
  // Checked here because the client's redirect policy governs where a reply leads, while this is
  // the first address asked.
  if (!url->starts_with("https://"))
    return std::unexpected(fmt::format("Mod {} download URL is not HTTPS — refusing download", mod_id));
  out.url = *url;

  const std::string* sha512 = nullptr;
  if (file.is_object() && file.contains("hashes")) sha512 = text_at(file["hashes"], "sha512");
  if (sha512 == nullptr)
    return std::unexpected(fmt::format("Mod {} has no sha512 hash in Modrinth response — refusing download", mod_id));
  out.sha512 = *sha512;

  const std::string* received = text_at(file, "filename");
  if (received == nullptr) return std::unexpected("Missing filename in Modrinth response");
  auto name = mod_file_name(*received);
  if (!name) return std::unexpected("Invalid filename in Modrinth response");
  // Lower case is for the comparison alone: "Foo.JAR" passes for minecraft and is still saved as
  // "Foo.JAR".
  const std::string lowered = base::unicode_lower(*name);
  const auto allowed = allowed_mod_extensions(config.engine);
  // Tested on the reduced name, the one that is written to disk, while the message quotes the name
  // as received.
  if (std::ranges::none_of(allowed, [&](std::string_view ext) { return lowered.ends_with(ext); })) {
    return std::unexpected(fmt::format("Mod file '{}' has a disallowed extension for engine '{}' (allowed: {})",
                                       *received, config.engine, fmt::join(allowed, ", ")));
  }
  out.file_name = std::move(*name);
  return out;
}

}  // namespace

std::expected<fs::path, std::string> mod_destination_folder(const server::ServerConfig& config,
                                                           const server::ModEntry& mod) {
  const auto& install_path = config.install_path.current();
  // Called on demand, so a server without an install path is an error just for mods that need it.
  const auto install_folder = [&]() -> std::expected<fs::path, std::string> {
    if (!install_path || install_path->empty())
      return std::unexpected(fmt::format("No install path configured for {}", config.id));
    return fs::path(*install_path);
  };
  // Mandatory mods go to the server's install path, in the subfolder for their category when the
  // engine has one, else in its root.
  if (mod.mandatory) {
    auto folder = install_folder();
    if (folder) {
      if (auto sub = client::server_content_subfolder(config.engine, mod.category)) *folder /= *sub;
    }
    return folder;
  }
  // Other mods go to the player's own content folder; where the engine and category have none, the
  // install path serves instead.
  if (auto content = client::client_content_dir(config.engine, mod.category)) return *content;
  return install_folder();
}

boost::asio::awaitable<Outcome> read_mod_body(http::Response& response, std::uint64_t max_bytes) {
  // An announced length over the limit is refused before the body is read. The length is optional
  // and the sender's word, so the read below enforces the same limit on the bytes that arrive.
  if (const auto announced = response.content_length(); announced && *announced > max_bytes)
    co_return std::unexpected(fmt::format("Mod file too large ({} bytes) — max 500MB", *announced));
  auto body = co_await response.bytes(max_bytes);
  if (!body && body.error().kind() == http::ErrorKind::too_large)
    co_return std::unexpected("Mod download exceeded 500MB limit — aborting");
  if (!body) co_return std::unexpected(http::error_text_in("Download stream error: {}", body.error()));
  co_return std::move(*body);
}

// The ids are taken by value so that they live in the coroutine frame across the awaits.
boost::asio::awaitable<Outcome> download_modrinth_mod(std::string server_id, std::string mod_id) {
  // Comes first, so a user without the permission learns nothing about servers or mods and causes
  // no request.
  auto user = panel::require_permission("mods.download");
  if (!user) co_return std::unexpected(std::move(user.error()));
  const auto config = server::registry_get(server_id);
  if (!config) co_return std::unexpected(fmt::format("Server not found: {}", server_id));
  const auto mod = std::ranges::find(config->mods, mod_id, &server::ModEntry::id);
  if (mod == config->mods.end()) co_return std::unexpected(fmt::format("Mod not found: {}", mod_id));
  if (mod->source != "modrinth") {
    co_return std::unexpected(
        fmt::format("Unsupported mod source '{}' for download (only modrinth supported)", mod->source));
  }
  // Settled before any network use, so a server without a usable folder fails at once.
  auto folder = mod_destination_folder(*config, *mod);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto api_base = modrinth_api_base();
  if (!api_base) co_return std::unexpected(std::move(api_base.error()));
  auto client = modrinth_http_client(std::chrono::seconds(30));
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto listing_url = updater::modrinth_versions_url(*api_base, mod_id);
  if (!listing_url) {
    co_return std::unexpected("Modrinth API request failed: " + http::Error(http::ErrorKind::builder).text());
  }
  auto listing_request = client->get(std::move(*listing_url));
  auto listing = co_await listing_request.send();
  if (!listing) co_return std::unexpected("Modrinth API request failed: " + listing.error().text());
  auto versions = co_await listing->json(http::kContentApiReplyCap);
  if (!versions) co_return std::unexpected("Failed to parse Modrinth response: " + versions.error().text());
  // Refuses a bad URL, digest, name or extension before the file itself is requested.
  auto file = listed_file(*versions, *config, mod_id);
  if (!file) co_return std::unexpected(std::move(file.error()));

  auto download_request = client->get(file->url);
  download_request.streamed();  // the file ends on a stall or a slow minute, not on the listing's 30 s
  auto download = co_await download_request.send();
  if (!download) co_return std::unexpected(http::error_text_in("Failed to download mod file: {}", download.error()));
  auto body = co_await read_mod_body(*download, kModMaxBytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Computed over the whole body in memory; no partial or unverified file reaches the folder.
  const std::string digest = base::sha512_hex(*body);
  if (digest != file->sha512) {
    co_return std::unexpected(
        fmt::format("SHA-512 hash mismatch for mod {} — file may be corrupted or tampered", mod_id));
  }

  std::error_code ec;
  // place_mod_file expects an existing folder. Creating it this late means a refused download
  // leaves no empty folder behind, and a folder that already exists is no error.
  fs::create_directories(*folder, ec);
  if (ec) co_return std::unexpected("Failed to create mods directory: " + base::os_error_text(ec));
  // May still refuse when the name belongs to another mod or to the user; the bytes are then
  // dropped and the folder's files stay as they were.
  if (auto placed = place_mod_file(*folder, mod_id, file->file_name, *body, digest); !placed)
    co_return std::unexpected(std::move(placed.error()));
  // Reached once the file is in place, so failed attempts leave no download entry in the audit.
  db::record_audit(*user, db::audit::kModDownloaded, server_id, mod_id);
  co_return std::move(file->file_name);
}

}  // namespace quilm::packs
