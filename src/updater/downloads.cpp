/*
 * Fetches content over HTTP as parsed JSON, as a string in memory or as a locked temporary file,
 * and sweeps up temporary files left behind. Both downloads start in one helper, which sends a
 * streamed request and refuses an announced length above the cap; the bytes that really arrive are
 * then held to the same cap. Failures come back as finished message text, partly built from
 * patterns the caller supplies. An flock on the temporary file ties the two halves together: the
 * sweep deletes only what it can lock itself.
 */
#include "updater/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/reply_caps.h"
#include "base/uuid.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using platform::UniqueFd;

// The pattern is known only at run time, so a malformed one throws fmt::format_error instead of
// failing the build.
std::string text_of(std::string_view pattern, const auto& value) { return fmt::format(fmt::runtime(pattern), value); }

// Repeats write(2) until nothing is left, since one call may take only part: of 10 bytes it may
// accept 4, and the next round offers the other 6. On false, errno still holds the cause for the
// caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// new_temp_path and remove_stale_temp_downloads both go through here; were they to differ, the
// sweep would look in the wrong folder.
fs::path temp_folder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

// Sends the streamed request and checks the announced length; `check_status`: a 4xx or 5xx answer fails too.
boost::asio::awaitable<std::expected<http::Response, std::string>> open_download(const http::Client& client, std::string url,
                                                                         const DownloadTexts& texts,
                                                                         const DownloadLimits& limits,
                                                                         bool check_status) {
  auto request = client.get(std::move(url));
  request.streamed({.stall = limits.stall, .slow_window = limits.slow_window});
  auto response = co_await request.send();
  if (!response) co_return std::unexpected(http::error_text_in(texts.send_failed, response.error()));
  if (check_status) {
    if (auto status = response->error_for_status()) co_return std::unexpected(text_of(texts.send_failed, status->text()));
  }
  // A length equal to the cap passes, and so does an answer that announces none, so callers must
  // still limit what they read.
  if (auto length = response->content_length(); length && *length > limits.cap) {
    co_return std::unexpected(text_of(texts.too_large, *length));
  }
  co_return std::move(*response);
}

std::string stream_error(const http::Error& error) { return http::error_text_in("Download stream error: {}", error); }

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(const http::Client& client, std::string url,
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
  return temp_folder() / fmt::format("{}{}{}", prefix, base::new_uuid_v4(), suffix);
}

TempDownload::~TempDownload() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

boost::asio::awaitable<std::expected<TempDownload, std::string>> download_to_temp_file(const http::Client& client,
                                                                                std::string url, fs::path temp,
                                                                                DownloadTexts texts,
                                                                                DownloadLimits limits) {
  auto response = co_await open_download(client, std::move(url), texts, limits, true);
  if (!response) co_return std::unexpected(std::move(response.error()));

  // O_EXCL makes an existing name an error, so a file or link already standing there is never
  // written to.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) co_return std::unexpected(fmt::format("Create temp file failed: {}", base::last_os_error_text()));
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  // Taken before the descriptor moves into `file`, because `fd` no longer holds it afterwards.
  const int out = fd.get();
  // Built only after the open succeeded; built earlier, its destructor would unlink a file this
  // call had not created.
  TempDownload file(std::move(temp), std::move(fd));  // removed on every failure below

  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await response->chunk();
    if (!chunk) co_return std::unexpected(stream_error(chunk.error()));
    if (!*chunk) break;
    // Counted before writing, so the file never grows past the cap. With a cap of 100, chunks of
    // 60 and 50 bytes make 110: the second is not written and the first 60 go with the file.
    total += (*chunk)->size();
    if (total > limits.cap) co_return std::unexpected(std::string(texts.exceeded));
    if (!write_all(out, **chunk)) {
      co_return std::unexpected(fmt::format("Write temp file failed: {}", base::last_os_error_text()));
    }
  }
  // Write errors the kernel reports late surface here, before the file is handed over as complete.
  if (::fsync(out) != 0) co_return std::unexpected(fmt::format("Flush temp file failed: {}", base::last_os_error_text()));
  co_return std::move(file);
}

boost::asio::awaitable<std::expected<std::string, std::string>> download_to_memory(const http::Client& client,
                                                                            std::string url, DownloadTexts texts,
                                                                            DownloadLimits limits) {
  // With the status check off, the body of a 404 answer is returned as a success like any other.
  auto response = co_await open_download(client, std::move(url), texts, limits, false);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->bytes(limits.cap);
  if (!body && body.error().kind() == http::ErrorKind::too_large)
    co_return std::unexpected(std::string(texts.exceeded));
  if (!body) co_return std::unexpected(stream_error(body.error()));
  co_return std::move(*body);
}

void remove_stale_temp_downloads() {
  const fs::path folder = temp_folder();
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // `dir_fd` stays usable for the calls relative to the folder.
  const int listed = ::dup(dir_fd.get());
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
  if (!dir) {
    ::close(listed);
    return;
  }
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kFivemTempPrefix) && !name.starts_with(kGitHubTempPrefix)) continue;
    // Only a regular file of ours, and only when no engine holds its lock.
    UniqueFd file(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) continue;
    struct stat st {};
    // Checked on the open descriptor, not the name, so the answers concern the very file that is
    // locked next. O_NONBLOCK kept the open from hanging on a FIFO.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    // A lock held elsewhere means the download is still in use. The kernel drops locks when their
    // holder ends, so a file left by a crash can be locked here.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    // The name may have come to mean another file since the open; matching device and inode show
    // it still names the locked one.
    if (::fstatat(dir_fd.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino)
      ::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
}

}  // namespace quilm::updater
