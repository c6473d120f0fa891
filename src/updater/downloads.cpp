#include "updater/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/reply_caps.h"
#include "base/uuid.h"
#include "platform/process.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;

std::string text_of(std::string_view pattern, const auto& value) { return fmt::format(fmt::runtime(pattern), value); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Sends the request and checks the announced length; `check_status`: a 4xx or 5xx answer fails too.
asio::awaitable<std::expected<http::Response, std::string>> open_download(const http::Client& client, std::string url,
                                                                         const DownloadTexts& texts, std::uint64_t cap,
                                                                         bool check_status) {
  const auto request = client.get(std::move(url));
  auto response = co_await request.send();
  if (!response) co_return std::unexpected(text_of(texts.send_failed, response.error().text()));
  if (check_status) {
    if (auto status = response->error_for_status()) co_return std::unexpected(text_of(texts.send_failed, status->text()));
  }
  if (auto length = response->content_length(); length && *length > cap) {
    co_return std::unexpected(text_of(texts.too_large, *length));
  }
  co_return std::move(*response);
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(const http::Client& client, std::string url,
                                                                     http::Headers headers) {
  auto request = client.get(std::move(url));
  for (auto& [name, value] : headers) request.header(std::move(name), std::move(value));
  auto response = co_await request.send();
  if (!response) co_return std::unexpected(response.error().text());
  auto value = co_await response->json(http::kContentApiReplyCap);
  if (!value) co_return std::unexpected(value.error().text());
  co_return std::move(*value);
}

fs::path new_temp_path(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / fmt::format("{}{}{}", prefix, base::new_uuid_v4(), suffix);
}

asio::awaitable<std::expected<void, std::string>> download_to_temp_file(const http::Client& client, std::string url,
                                                                        fs::path temp, DownloadTexts texts,
                                                                        std::uint64_t cap) {
  auto response = co_await open_download(client, std::move(url), texts, cap, true);
  if (!response) co_return std::unexpected(std::move(response.error()));

  platform::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) co_return std::unexpected(fmt::format("Create temp file failed: {}", base::last_os_error_text()));
  auto failed = [&](std::string message) {
    file.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(message));
  };

  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await response->chunk();
    if (!chunk) co_return failed(fmt::format("Download stream error: {}", chunk.error().text()));
    if (!*chunk) break;
    total += (*chunk)->size();
    if (total > cap) co_return failed(std::string(texts.exceeded));
    if (!write_all(file.get(), **chunk)) {
      co_return failed(fmt::format("Write temp file failed: {}", base::last_os_error_text()));
    }
  }
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
    const std::string error = base::last_os_error_text();
    co_return failed(fmt::format("Flush temp file failed: {}", error));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> download_to_memory(const http::Client& client,
                                                                            std::string url, DownloadTexts texts,
                                                                            std::uint64_t cap) {
  auto response = co_await open_download(client, std::move(url), texts, cap, false);
  if (!response) co_return std::unexpected(std::move(response.error()));
  std::string body;
  for (;;) {
    auto chunk = co_await response->chunk();
    if (!chunk) co_return std::unexpected(fmt::format("Download stream error: {}", chunk.error().text()));
    if (!*chunk) break;
    body += **chunk;
    if (body.size() > cap) co_return std::unexpected(std::string(texts.exceeded));
  }
  co_return body;
}

}  // namespace quilm::updater
