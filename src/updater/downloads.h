#pragma once
// The requests of the update sources: JSON replies, and file downloads capped at 500,000,000 bytes
// (announced and received), either into a new temporary file or into memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/http.h"

namespace quilm::updater {

// Decimal, not MiB; a length or total equal to it passes.
inline constexpr std::uint64_t kDownloadCap = 500'000'000;

// GET `url` (with `headers`) and read the body as JSON; the HTTP client's error text on failure.
asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(const base::http::Client& client, std::string url,
                                                                     base::http::Headers headers = {});

// The messages of one download, each with one "{}": the HTTP client's error text when sending fails
// (or, for a file, the final status is 4xx or 5xx), the announced length over the cap, and none for a
// body that grows past it.
struct DownloadTexts {
  std::string_view send_failed;
  std::string_view too_large;
  std::string_view exceeded;
};

// "{TMPDIR}/{prefix}{uuid v4}{suffix}".
std::filesystem::path new_temp_path(std::string_view prefix, std::string_view suffix = "");

// Streams `url` into `temp`, created anew (O_EXCL, 0600) once the response's head has passed. Further
// failures: "Create temp file failed: {}", "Write temp file failed: {}", "Download stream error: {}",
// "Flush temp file failed: {}"; after any failure `temp` does not exist. `cap` is the engine's limit
// unless a test asks for a smaller one.
asio::awaitable<std::expected<void, std::string>> download_to_temp_file(const base::http::Client& client,
                                                                        std::string url, std::filesystem::path temp,
                                                                        DownloadTexts texts,
                                                                        std::uint64_t cap = kDownloadCap);

// The whole body of `url` in memory; the status is not looked at. "Download stream error: {}" when
// the body fails.
asio::awaitable<std::expected<std::string, std::string>> download_to_memory(const base::http::Client& client,
                                                                            std::string url, DownloadTexts texts,
                                                                            std::uint64_t cap = kDownloadCap);

}  // namespace quilm::updater
