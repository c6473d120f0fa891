/*
 * Performs GET requests whose address and redirects are held to a host list, and delivers the body
 * either as a string or as a verified file. Both fetch functions go through send_allowed, which
 * settles the address, redirects, status and announced length before they read the body; the body
 * is then capped again as it is read, since a length may be absent. In the file variant the target
 * changes only at the final commit, after size and digest have been compared.
 */
#include "packs/guarded_download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>


#include "base/digest.h"
#include "base/url.h"
#include "packs/pack_files.h"

namespace quilm::packs {

namespace http = base::http;

namespace {

constexpr std::string_view kTooLarge = "File too large";

// The parsed URL is https and its serialised host one of `hosts`, byte for byte.
template <class Hosts>
bool https_on(const base::Url& url, const Hosts& hosts) {
  // Whole-host equality: with cdn.modrinth.com listed, neither modrinth.com nor a.cdn.modrinth.com
  // passes.
  if (url.scheme() != "https" || !url.has_host()) return false;
  return std::ranges::any_of(hosts, [&](const auto& host) { return std::string_view(host) == url.hostname(); });
}

// The request sent and its head checked: the allowlist before sending and at every redirect hop, the
// final status, the announced length.
// `stream`: a streamed download, without the client's total time-out.
boost::asio::awaitable<std::expected<http::Response, std::string>> send_allowed(
    const http::Client& client, const std::string& url, HostList hosts, std::uint64_t max_bytes,
    std::optional<http::StreamLimits> stream = std::nullopt) {
  if (!is_allowed_https_url(url, hosts)) co_return std::unexpected("Refused download from " + url);
  // Both are shared with the redirect callback, so they stay alive for as long as the request
  // keeps it. `refused` carries the rejected target out and, while empty, tells other redirect
  // errors apart from a refusal by this check.
  auto names = std::make_shared<std::vector<std::string>>(hosts.begin(), hosts.end());
  auto refused = std::make_shared<std::string>();
  auto request = client.get(url);
  if (stream) request.streamed(*stream);
  request.redirect_check([names, refused](const base::Url&, const base::Url& to) {
    if (https_on(to, *names)) return http::RedirectPolicy::Action::follow;
    *refused = to.href();
    return http::RedirectPolicy::Action::refuse;
  });
  auto response = co_await request.send();
  if (!response) {
    if (response.error().kind() == http::ErrorKind::redirect && !refused->empty())
      co_return std::unexpected("Refused redirect to " + *refused);
    co_return std::unexpected(response.error().text());
  }
  if (auto status = response->error_for_status()) co_return std::unexpected(status->text());
  // An early exit that saves the transfer: with a cap of 4,194,304, an announced 4,194,305 stops
  // here. A response without a length passes and is capped while it is read.
  if (response->content_length() && *response->content_length() > max_bytes)
    co_return std::unexpected(std::string(kTooLarge));
  co_return std::move(*response);
}

}  // namespace

bool is_allowed_https_url(std::string_view url, HostList hosts) {
  const auto parsed = base::Url::parse(url);
  return parsed && https_on(*parsed, hosts);
}

std::expected<http::Client, std::string> pack_http_client() {
  auto client = http::Client::build(http::ClientOptions{
      .timeout = std::chrono::seconds(300),
      .connect_timeout = http::kDownloadConnectTimeout,
      .user_agent = "QUILM-Launcher (quilm-launcher)",
      .default_headers = {},
      .redirects = http::RedirectPolicy::limited(10),
  });
  if (!client) return std::unexpected(client.error().text());
  return std::move(*client);
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_allowed(const http::Client& client, std::string url,
                                                                       HostList hosts, std::uint64_t max_bytes) {
  auto response = co_await send_allowed(client, url, hosts, max_bytes);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->bytes(max_bytes);
  if (!body) {
    // The client's own error kind is turned into the text used for an announced length, so both
    // cases read alike.
    if (body.error().kind() == http::ErrorKind::too_large) co_return std::unexpected(std::string(kTooLarge));
    co_return std::unexpected(body.error().text());
  }
  co_return std::move(*body);
}

boost::asio::awaitable<std::expected<FetchedFile, FetchToFileError>> fetch_allowed_to_file(
    const http::Client& client, std::string url, HostList hosts, std::uint64_t max_bytes, std::filesystem::path target,
    ExpectedBody expected, http::StreamLimits stream) {
  const auto fetching = [](std::string text) { return std::unexpected(FetchToFileError{std::move(text), false}); };
  const auto writing = [](std::string text) { return std::unexpected(FetchToFileError{std::move(text), true}); };
  auto response = co_await send_allowed(client, url, hosts, max_bytes, stream);
  if (!response) co_return fetching(std::move(response.error()));
  // Created only after the response was accepted, so a refused address or an error status makes no
  // temporary file.
  auto file = AtomicFile::create(target);
  if (!file) co_return writing(std::move(file.error()));
  base::Sha512 digest;
  FetchedFile fetched;
  std::string piece;
  for (;;) {
    // append_chunk adds to the string, so an earlier piece left in it would be hashed and written
    // again.
    piece.clear();
    auto more = co_await response->append_chunk(piece);
    if (!more) co_return fetching(more.error().text());
    if (!*more) break;
    fetched.size += piece.size();
    // Tested before the write, so no more than max_bytes reach the temporary file.
    if (fetched.size > max_bytes) co_return fetching(std::string(kTooLarge));
    digest.update(piece);
    if (auto written = file->write(piece); !written) co_return writing(std::move(written.error()));
  }
  fetched.sha512 = digest.final_hex();
  if (expected.size && fetched.size != *expected.size) co_return fetching("Size mismatch for " + url);
  if (expected.sha512 && !base::hex_digest_equal(fetched.sha512, *expected.sha512))
    co_return fetching("SHA-512 mismatch for " + url);
  // Every earlier return leaves without a commit, which is what keeps the target as it was.
  if (auto committed = file->commit(); !committed) co_return writing(std::move(committed.error()));
  co_return fetched;
}

}  // namespace quilm::packs
