#pragma once
// The requests of the update sources: JSON replies (each whole exchange within the client's time-out),
// and file downloads capped at 500,000,000 bytes (announced and received), either into a new temporary
// file or into memory. Downloads have no total time-out: they end when no byte has come for the stall
// limit, or when they average under 1 KiB/s over the slow window, so a slow line that keeps moving finishes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "platform/process.h"

namespace quilm::updater {

// Decimal, not MiB; a length or total equal to it passes.
inline constexpr std::uint64_t kDownloadCap = 500'000'000;

// The temporary downloads of the engine: "{TMPDIR}/quilm-fivem-{uuid}.tar.xz" and "{TMPDIR}/quilm-gh-{uuid}".
inline constexpr std::string_view kFivemTempPrefix = "quilm-fivem-";
inline constexpr std::string_view kFivemTempSuffix = ".tar.xz";
inline constexpr std::string_view kGitHubTempPrefix = "quilm-gh-";

// GET `url` (with `headers`) and read the body as JSON; the HTTP client's error text on failure.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(const base::http::Client& client, std::string url,
                                                                     base::http::Headers headers = {});

// The messages of one download, each with one "{}": the HTTP client's error text when sending fails
// (or, for a file, the final status is 4xx or 5xx), the announced length over the cap, and none for a
// body that grows past it. A stall or a slow transfer is reported as the HTTP layer words it, whenever
// it happens.
struct DownloadTexts {
  std::string_view send_failed;
  std::string_view too_large;
  std::string_view exceeded;
};

// What one download takes besides the URL: its cap, its stall limit and its slow window (smaller in tests).
struct DownloadLimits {
  std::uint64_t cap = kDownloadCap;
  std::chrono::milliseconds stall = base::http::kDownloadStallLimit;
  std::chrono::milliseconds slow_window = base::http::kDownloadSlowWindow;
};

// "{TMPDIR}/{prefix}{uuid v4}{suffix}".
std::filesystem::path new_temp_path(std::string_view prefix, std::string_view suffix = "");

// A downloaded temporary file: it exists while this object lives and is removed when it goes, on every
// path out of the engine. Its descriptor holds an exclusive lock meanwhile, so the start-up sweep of
// another launcher leaves it alone.
class TempDownload {
 public:
  TempDownload(std::filesystem::path path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempDownload(TempDownload&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempDownload& operator=(TempDownload&&) = delete;
  ~TempDownload();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

// Streams `url` into `temp`, created anew (O_EXCL, 0600) once the response's head has passed. Further
// failures: "Create temp file failed: {}", "Write temp file failed: {}", "Download stream error: {}",
// "Flush temp file failed: {}"; after any failure `temp` does not exist.
boost::asio::awaitable<std::expected<TempDownload, std::string>> download_to_temp_file(const base::http::Client& client,
                                                                                std::string url,
                                                                                std::filesystem::path temp,
                                                                                DownloadTexts texts,
                                                                                DownloadLimits limits = {});

// The whole body of `url` in memory; the status is not looked at. "Download stream error: {}" when
// the body fails.
boost::asio::awaitable<std::expected<std::string, std::string>> download_to_memory(const base::http::Client& client,
                                                                            std::string url, DownloadTexts texts,
                                                                            DownloadLimits limits = {});

// Removes this user's temporary downloads that no running engine holds (left by a launcher that was
// killed or lost its power): at start-up.
void remove_stale_temp_downloads();

}  // namespace quilm::updater
