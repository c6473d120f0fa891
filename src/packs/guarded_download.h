#pragma once
// Downloads from addresses that arrive in a downloaded manifest: HTTPS only, on the hosts of one short
// list, every redirect hop tested before it is followed, the body capped. Also the two text helpers of
// the connect flow's deep links.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http.h"

namespace quilm::packs {

using HostList = std::span<const std::string_view>;

// The pack manifest and its bundle.
inline constexpr std::array<std::string_view, 6> kPackManifestHosts{
    "raw.githubusercontent.com",     "github.com",        "objects.githubusercontent.com",
    "release-assets.githubusercontent.com", "cindermoorex.com", "www.cindermoorex.com",
};
// A pack file's Modrinth source.
inline constexpr std::array<std::string_view, 1> kModrinthCdnHosts{"cdn.modrinth.com"};
// A pack file's CurseForge source.
inline constexpr std::array<std::string_view, 2> kCurseForgeCdnHosts{"edge.forgecdn.net", "mediafilez.forgecdn.net"};
// Pages open_download_page may open; nothing is fetched from them.
inline constexpr std::array<std::string_view, 3> kDownloadPageHosts{"curseforge.com", "www.curseforge.com",
                                                                    "modrinth.com"};

// A Modrinth project's page is this followed by the project.
inline constexpr std::string_view kModrinthProjectPagePrefix = "https://modrinth.com/project/";

// Caps the callers pass.
inline constexpr std::uint64_t kManifestMaxBytes = 4'194'304;
inline constexpr std::uint64_t kBundleMaxBytes = 2'147'483'648;
inline constexpr std::uint64_t kPackFileMaxBytes = 536'870'912;

// True when `url` parses (URL Standard) with the scheme https and a serialised host equal to one of
// `hosts`; port and user info play no part, a trailing dot or an IP address never matches.
bool is_allowed_https_url(std::string_view url, HostList hosts);

// The download client: 300 s per request (the manifest; pack files and the bundle are streamed and end
// on a stall instead), connecting within 10 s, User-Agent "QUILM-Launcher (quilm-launcher)", at most 10
// redirects. The error is the client's text.
std::expected<base::http::Client, std::string> pack_http_client();

// GET `url` and the whole body in memory. Fails, in this order, with "Refused download from {url}"
// before any request; the client's text for a transport failure; "Refused redirect to {target}" for the
// first hop whose target is not allowed (tested before it is followed); the client's status text for a
// final status from 400 to 599; "File too large" for an announced length or a body above `max_bytes`
// (exactly `max_bytes` passes); the client's text when reading the body fails.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_allowed(const base::http::Client& client,
                                                                       std::string url, HostList hosts,
                                                                       std::uint64_t max_bytes);

// What fetch_allowed_to_file wrote.
struct FetchedFile {
  std::uint64_t size = 0;
  std::string sha512;  // 128 lower-case hexadecimal digits
};

// What a streamed body must be to replace its target.
struct ExpectedBody {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha512;  // letter case ignored
};

// Why fetch_allowed_to_file failed: its text, and whether the target could not be written (its temporary
// file made, written or renamed onto it) rather than the body fetched.
struct FetchToFileError {
  std::string text;
  bool writing = false;

  bool operator==(const FetchToFileError&) const = default;
};

// The same checks and texts as fetch_allowed, the body streamed into `target` through an AtomicFile with
// its SHA-512 taken on the way. The file replaces the target only when it is what `expected` says, else
// "Size mismatch for {url}" or "SHA-512 mismatch for {url}" and the target is untouched. A write failure
// gives the operating system's text, marked `writing`. No total time-out: no byte for the stall limit
// fails "Download stalled: no data for 30 seconds", an average under 1 KiB/s over the slow window
// "Download too slow: under 1 KiB/s for 60 seconds"; a transfer faster than that takes as long as it needs.
boost::asio::awaitable<std::expected<FetchedFile, FetchToFileError>> fetch_allowed_to_file(
    const base::http::Client& client, std::string url, HostList hosts, std::uint64_t max_bytes,
    std::filesystem::path target, ExpectedBody expected = {},
    base::http::StreamLimits stream = {});


}  // namespace quilm::packs
