/*
 * Applies one update to an installed server. apply_update picks a coroutine by the configured
 * update type. The FiveM, GitHub and Modrinth ones check the configuration, ask the source's JSON
 * API what to fetch, download it and only then write to the install folder; the SteamCMD one
 * leaves fetching and writing to server::run_app_update. Fields of untrusted JSON are read through
 * member(), which turns a missing one into JSON null, so each step tests a type and stops with its
 * own message. fail and fail_changed carry the distinction a caller needs after an error: whether
 * the folder may have been altered.
 */
#include "updater/engine.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/http.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/url.h"
#include "core/events.h"
#include "core/runtime.h"
#include "server/app_update.h"
#include "updater/archive.h"
#include "updater/downloads.h"
#include "updater/latest_version.h"
#include "updater/place_file.h"
#include "updater/steamcmd.h"
#include "updater/step_probe.h"

namespace quilm::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = base::http;
using Outcome = std::expected<Installed, UpdateFailure>;

// Could not cover a download as well: 500,000,000 bytes in 30 s would need about 16.7 MB/s.
constexpr auto kExchangeTimeout = 30s;

// The texts are positional, in the order send_failed, too_large, exceeded; swapping two still
// compiles but shows the wrong message.
constexpr DownloadTexts kFivemArtifact{"Download failed: {}", "FiveM artifact too large ({} bytes) — refusing download",
                                       "FiveM artifact exceeded 500MB limit — aborting"};
constexpr DownloadTexts kGitHubAsset{"GitHub asset download failed: {}",
                                     "GitHub asset too large ({} bytes) — refusing download",
                                     "GitHub asset exceeded 500MB — aborting"};
constexpr DownloadTexts kModrinthFile{"Modrinth download failed: {}",
                                      "Modrinth file too large ({} bytes) — refusing download",
                                      "Modrinth download exceeded 500MB — aborting"};

// Leaves install_changed at its default false, so it belongs to failures that are reported as
// leaving the install folder unchanged.
std::unexpected<UpdateFailure> fail(std::string message) { return std::unexpected(UpdateFailure{std::move(message)}); }

// A failure after the install folder may have been changed.
std::unexpected<UpdateFailure> fail_changed(std::string message) {
  // The second initialiser is install_changed.
  return std::unexpected(UpdateFailure{std::move(message), true});
}

// Redirects are held to https by the client's policy, but the first URL is not: callers check
// addresses that come from the configuration or a reply with is_https. The GitHub and Modrinth
// procedures ask for a user agent; GitHub's API turns away requests that have none.
std::expected<http::Client, std::string> engine_client(bool with_user_agent) {
  http::ClientOptions options{.timeout = kExchangeTimeout, .redirects = http::RedirectPolicy::https_only()};
  if (with_user_agent) options.user_agent = kUpdaterUserAgent;
  auto client = http::Client::build(std::move(options));
  if (!client) return std::unexpected(client.error().text());
  return std::move(*client);
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

// Tells `new_names` of the install folder and of the file `name` in it where nothing stands yet.
void note_new(const NewNameLog& new_names, const fs::path& install, const std::string& name) {
  // Calling an empty std::function would throw, and apply_update's log is empty by default.
  if (!new_names) return;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as something standing there
  // and is not reported as new.
  if (!fs::exists(fs::symlink_status(install, ec))) new_names("");
  if (!fs::exists(fs::symlink_status(install / name, ec))) new_names(name);
}

// get<std::string>() throws on any other JSON type, hence the test first. A null from member()
// becomes an empty optional, so a missing version label does not fail an update.
std::optional<std::string> text_of(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// A member of a JSON object, JSON null when it is missing or the value is no object.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
  // Static, so that a reference to it outlives the call and lookups can be chained:
  // member(member(file, "hashes"), "sha512") gives null if either level is missing. Otherwise the
  // result points into `value`, which must outlive it.
  static const nlohmann::json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

// The config is taken by value because the coroutine reads it again after the co_await, when a
// caller's object might be gone.
boost::asio::awaitable<Outcome> steamcmd_update(server::ServerConfig config) {
  if (!config.update.app_id) co_return fail(fmt::format("No steamcmd appId for {}", config.id));
  // The id later becomes part of the manifest's file name in installed_build_id, so something like
  // "12/../x" has to stop here.
  if (!is_steam_app_id(*config.update.app_id)) co_return fail(invalid_steam_app_id(*config.update.app_id));
  if (!config.install_path.current()) co_return fail(fmt::format("No install path for {}", config.id));
  std::string install = *config.install_path.current();
  std::string app_id = *config.update.app_id;
  // Captures a copy of the id alone, so the callback does not depend on this frame's config.
  auto on_line = [server_id = config.id](std::string_view line) {
    base::json::Writer w;
    w.begin_object().field("serverId", server_id).field("line", line).end_object();
    core::emit_event(kServerJobOutputEvent, w.take());
  };
  auto updated = co_await server::run_app_update(std::move(install), std::move(app_id), std::move(on_line));
  if (!updated) {
    // When SteamCMD never ran, the folder is as it was and the error text stands alone. Once it
    // ran, it may have written part of an update, so the failure is marked as a change and its
    // output goes into the detail.
    if (!updated.error().ran) co_return fail(std::move(updated.error().text));
    co_return fail_changed(fmt::format("SteamCMD update failed for {}: {}", config.id,
                                       steamcmd_failure_detail(updated.error().text, updated.error().out)));
  }
  // Read after the run, so it is the build now on disk. An unreadable manifest gives no version,
  // yet the update still counts as done.
  co_return Installed{installed_build_id(*config.install_path.current(), *config.update.app_id)};
}

boost::asio::awaitable<Outcome> fivem_update(server::ServerConfig config, NewNameLog new_names) {
  if (!config.install_path.current()) co_return fail(fmt::format("No install path for {}", config.id));
  auto client = engine_client(false);
  if (!client) co_return fail(std::move(client.error()));
  const UpdateEndpoints endpoints = update_endpoints();
  std::string changelog_url = endpoints.fivem_changelog_api + "/api/changelog/versions/linux/server";
  auto changelog = co_await get_json(*client, std::move(changelog_url));
  if (!changelog) co_return fail(std::move(changelog.error()));
  // A reference into *changelog, which stays in the coroutine frame until the version is returned
  // at the end.
  const auto& recommended = member(*changelog, "recommended");
  if (!recommended.is_string()) co_return fail("Could not get FiveM recommended version");
  // The version from the reply stays inside its one path segment.
  std::string url =
      fmt::format("{}/artifacts/fivem/build_proot_linux/master/{}-master/fx.tar.xz", endpoints.fivem_artifacts,
                  base::percent_encode_component(recommended.get<std::string>()));

  // `archive` owns the temporary file and deletes it on destruction, so it must stay in scope
  // until the extraction has finished; the job below holds only a copy of the path.
  auto archive = co_await download_to_temp_file(*client, std::move(url), new_temp_path(kFivemTempPrefix, kFivemTempSuffix),
                                                kFivemArtifact);
  if (!archive) co_return fail(std::move(archive.error()));
  // The log moves into the job, so it is called from there and not from this coroutine.
  auto unpack = [path = archive->path(), install = fs::path(*config.install_path.current()),
                 new_names = std::move(new_names)] {
    // Named so that it lives until the extraction returns; an unnamed temporary would be destroyed
    // at once.
    const ProbeStep step("extract");
    return extract_tar_checked(path, install, new_names);
  };
  auto extracted = co_await core::spawn_blocking(std::move(unpack));
  // Extraction may have replaced some files before it failed, unlike the earlier failures here.
  if (!extracted) co_return fail_changed(std::move(extracted.error()));
  co_return Installed{recommended.get<std::string>()};
}

boost::asio::awaitable<Outcome> github_update(server::ServerConfig config, NewNameLog new_names) {
  if (!config.update.check_url) {
    co_return fail(fmt::format("GitHub update for {} requires a checkUrl (GitHub releases API URL)", config.id));
  }
  if (!is_https(*config.update.check_url)) co_return fail("GitHub checkUrl must be HTTPS");
  if (!config.install_path.current()) co_return fail(fmt::format("No install path for {}", config.id));
  auto client = engine_client(true);
  if (!client) co_return fail(std::move(client.error()));
  std::string release_url = *config.update.check_url;
  http::Headers accept{{"Accept", "application/vnd.github+json"}};
  auto release = co_await get_json(*client, std::move(release_url), std::move(accept));
  if (!release) co_return fail(std::move(release.error()));
  // A checkUrl that answers with a list of releases ends here too, since member() gives null for
  // anything but an object.
  const auto& assets = member(*release, "assets");
  if (!assets.is_array()) co_return fail("GitHub release has no assets array");

  const nlohmann::json* chosen = nullptr;
  // The first match wins, and `channel` is a plain case-sensitive substring of the asset name:
  // with "linux", the assets app-win.zip, app-linux.zip, app-linux-arm.zip give the second. With
  // no channel the first asset is taken, whatever its name.
  for (const auto& asset : assets) {
    const auto& name = member(asset, "name");
    if (!config.update.channel || (name.is_string() && name.get<std::string>().find(*config.update.channel) !=
                                                           std::string::npos)) {
      chosen = &asset;
      break;
    }
  }
  if (!chosen) co_return fail("No matching asset in GitHub release");
  const auto& url = member(*chosen, "browser_download_url");
  if (!url.is_string()) co_return fail("GitHub asset missing browser_download_url");
  // This address comes from the reply, so the check made on checkUrl says nothing about it.
  if (!is_https(url.get<std::string>())) co_return fail("GitHub asset URL is not HTTPS — refusing download");
  const auto& name = member(*chosen, "name");
  if (!name.is_string()) co_return fail("GitHub asset missing name");
  // Joining an absolute path with operator/ would discard the install folder, and ".." would climb
  // out of it; a bare last component does neither.
  auto file_name = file_name_of(name.get<std::string>());
  if (!file_name) co_return fail("Invalid GitHub asset name");

  std::string asset_url = url.get<std::string>();
  // `temp` has to outlive the copy below, as its destructor removes the source file.
  auto temp = co_await download_to_temp_file(*client, std::move(asset_url), new_temp_path(kGitHubTempPrefix), kGitHubAsset);
  if (!temp) co_return fail(std::move(temp.error()));
  const fs::path install = *config.install_path.current();
  // Must come before create_directories, after which the install folder would no longer look new.
  note_new(new_names, install, *file_name);
  std::error_code ec;
  fs::create_directories(install, ec);
  if (ec) co_return fail(base::os_error_text(ec));
  auto copy = [source = temp->path(), target = install / *file_name] {
    const ProbeStep step("place");
    return place_file_copy(source, target);
  };
  auto copied = co_await core::spawn_blocking(std::move(copy));
  if (!copied) co_return fail(fmt::format("Install copy failed: {}", base::os_error_text(copied.error())));
  co_return Installed{text_of(member(*release, "tag_name"))};
}

boost::asio::awaitable<Outcome> modrinth_update(server::ServerConfig config, NewNameLog new_names) {
  if (!config.update.pack_id) co_return fail(fmt::format("No packId configured for {}", config.id));
  if (!config.install_path.current()) co_return fail(fmt::format("No install path for {}", config.id));
  const std::string& pack_id = *config.update.pack_id;
  auto client = engine_client(true);
  if (!client) co_return fail(std::move(client.error()));
  // No URL comes back when the pack id cannot form a path segment; the failure is then worded like
  // the HTTP client's own error for a request it cannot build.
  auto versions_url = modrinth_versions_url(update_endpoints().modrinth_api, pack_id);
  if (!versions_url) co_return fail(http::Error(http::ErrorKind::builder).text());
  auto versions = co_await get_json(*client, std::move(*versions_url));
  if (!versions) co_return fail(std::move(versions.error()));
  // Emptiness is tested before [0] because operator[] on a non-const JSON array would append a
  // null element instead of failing.
  if (!versions->is_array() || versions->empty()) co_return fail(fmt::format("No Modrinth versions for {}", pack_id));
  const auto& files = member((*versions)[0], "files");
  if (!files.is_array()) co_return fail("Modrinth version has no files array");
  if (files.empty()) co_return fail("Modrinth version has no downloadable file");
  // Falls back to the first file when none is marked: flags [false, true, true] pick the second
  // file, [false, false] the first.
  const nlohmann::json* chosen = &files[0];
  for (const auto& file : files) {
    const auto& primary = member(file, "primary");
    if (primary.is_boolean() && primary.get<bool>()) {
      chosen = &file;
      break;
    }
  }
  const auto& url = member(*chosen, "url");
  if (!url.is_string()) co_return fail("Missing Modrinth download URL");
  if (!is_https(url.get<std::string>())) co_return fail("Modrinth download URL is not HTTPS — refusing download");
  const auto& sha512 = member(member(*chosen, "hashes"), "sha512");
  // Checked before the download, because without a hash the body could not be verified.
  if (!sha512.is_string()) co_return fail("Modrinth file has no sha512 hash — refusing download");
  const auto& filename = member(*chosen, "filename");
  if (!filename.is_string()) co_return fail("Missing Modrinth filename");
  auto file_name = file_name_of(filename.get<std::string>());
  if (!file_name) co_return fail("Invalid Modrinth filename");

  std::string file_url = url.get<std::string>();
  // Kept in memory so that nothing reaches the disk before the hash matches. The HTTP status is
  // not examined here, but the body of an error page fails the comparison below.
  auto body = co_await download_to_memory(*client, std::move(file_url), kModrinthFile);
  if (!body) co_return fail(std::move(body.error()));
  // Byte for byte: the digest is written in lower case, and so must the expected one be.
  if (base::sha512_hex(*body) != sha512.get<std::string>()) {
    co_return fail(fmt::format("SHA-512 mismatch for Modrinth pack {} — refusing to install", pack_id));
  }
  const fs::path install = *config.install_path.current();
  // Placed after the hash check, so a refused file leaves no names in the log.
  note_new(new_names, install, *file_name);
  std::error_code ec;
  fs::create_directories(install, ec);
  if (ec) co_return fail(base::os_error_text(ec));
  const ProbeStep step("place");
  if (auto placed = place_file_bytes(*body, install / *file_name); !placed) {
    co_return fail(base::os_error_text(placed.error()));
  }
  co_return Installed{text_of(member((*versions)[0], "version_number"))};
}

}  // namespace

// Splits at both separators, skips a Windows prefix and keeps the last component that is neither
// empty nor ".". So "mods/a.jar" and "C:a.jar" give "a.jar", "a/./" gives "a", and "a/.." gives
// none.
std::optional<std::string> file_name_of(std::string_view name) {
  // File system calls take C strings and would stop at the NUL, using a shorter name than the one
  // checked.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  std::vector<std::string_view> raw;
  // Runs one step past the end, so the end closes the last piece: "a/b" pushes "a" at i = 1 and
  // "b" at i = 3. An empty name still pushes one empty piece, so raw[0] exists.
  for (std::size_t start = 0, i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !is_separator(name[i])) continue;
    raw.push_back(name.substr(start, i - start));
    start = i + 1;
  }
  // The prefix holds no file name: a drive ("C:"), a share (\\server\share), a verbatim or device
  // prefix (\\?\C:, \\.\COM1, \\?\UNC\server\share).
  std::size_t first = 0;
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    // The two leading separators make raw[0] and raw[1] empty. \\server\share\f has "f" at index
    // 4, \\?\C:\f also at 4, and \\?\UNC\server\share\f at 6. If `first` lies past the end, as for
    // \\server, the loop below finds nothing.
    const bool verbatim = raw.size() > 2 && (raw[2] == "?" || raw[2] == ".");
    first = !verbatim ? 4 : raw.size() > 3 && raw[3] == "UNC" ? 6 : 4;
  } else if (name.size() >= 2 && name[1] == ':' &&
             ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    raw[0].remove_prefix(2);
  }
  std::optional<std::string_view> last;
  for (std::size_t i = first; i < raw.size(); ++i) {
    // ".." is kept as a candidate so that a name ending in it is refused; followed by a normal
    // component, as in "../a.jar", it is simply overwritten.
    if (!raw[i].empty() && raw[i] != ".") last = raw[i];
  }
  if (!last || *last == "..") return std::nullopt;
  // Copied into a string because callers pass a temporary, which the views would outlive.
  return std::string(*last);
}

// `custom` leaves the switch and reaches the failure at the end. SteamCMD is the one procedure
// that is not handed the log.
boost::asio::awaitable<std::expected<Installed, UpdateFailure>> apply_update(server::ServerConfig config,
                                                                            NewNameLog new_names) {
  switch (config.update.type) {
    case server::UpdateType::steamcmd:
      co_return co_await steamcmd_update(std::move(config));
    case server::UpdateType::fivem_artifact:
      co_return co_await fivem_update(std::move(config), std::move(new_names));
    case server::UpdateType::git_hub:
      co_return co_await github_update(std::move(config), std::move(new_names));
    case server::UpdateType::modrinth:
      co_return co_await modrinth_update(std::move(config), std::move(new_names));
    case server::UpdateType::custom:
      break;
  }
  co_return fail(fmt::format("Update type {} has no automated apply — configure a concrete updater",
                             server::update_type_display_name(config.update.type)));
}

}  // namespace quilm::updater
