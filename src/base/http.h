#pragma once
// The HTTP client every module uses: one wrapper over libcurl.
//
// A `Client` holds its settings and its own connection pool (connections and TLS sessions are reused
// by every request of that client, from any thread). Transfers run on one I/O thread of this module
// that drives a curl multi handle; callers `co_await` them, so no runtime worker blocks while a request
// is on the wire. `send()` completes once the final response's status and headers are in; the body is
// then read as a stream of chunks or whole, with an optional byte cap.
//
// Time-outs cover the whole exchange: from sending until the body has been read to its end. A client
// may have one (`ClientOptions::timeout`); a request may set its own, which replaces the client's. A
// streamed download has none: it ends on a stall, or when it averages under 1 KiB/s over a minute
// (`RequestBuilder::streamed`).
//
// Failures carry the short descriptions callers show, with " for url ({})" where the URL is attached:
// "builder error", "error sending request", "error following redirect", "request or response body
// error", "error decoding response body", "HTTP status client error (404 Not Found)", "Download stalled:
// no data for 30 seconds", "Download too slow: under 1 KiB/s for 60 seconds".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/url.h"

namespace quilm::base::http {

enum class ErrorKind {
  builder,    // the client or the request could not be built (bad URL, unsupported scheme)
  request,    // connecting, sending, or waiting for the response head failed or timed out
  redirect,   // a redirect was refused by the policy, or too many hops
  body,       // reading the body failed or timed out
  decode,     // the body is not what was asked for (JSON)
  status,     // from `Response::error_for_status`
  too_large,  // the body exceeded the byte cap a reader passed (`Error::limit`)
  stalled,    // a streamed download received no byte for its stall limit
  too_slow,   // a streamed download averaged under kDownloadSlowBytesPerSecond over its slow window
};

// Streamed downloads: a transfer that receives no byte for this long fails (connecting and waiting for
// the response head included).
inline constexpr std::chrono::milliseconds kDownloadStallLimit = std::chrono::seconds(30);
// Streamed downloads: a transfer that averages under this many bytes a second over the slow window fails.
inline constexpr std::uint64_t kDownloadSlowBytesPerSecond = 1024;
inline constexpr std::chrono::milliseconds kDownloadSlowWindow = std::chrono::seconds(60);
// How long connecting (TCP and TLS) may take for a streamed download whose client sets no limit of its own.
inline constexpr std::chrono::milliseconds kDownloadConnectTimeout = std::chrono::seconds(10);

class Error {
 public:
  Error(ErrorKind kind, std::string url = {}, std::string detail = {});

  ErrorKind kind() const { return kind_; }
  // The request URL attached to the failure; empty when none is attached.
  const std::string& url() const { return url_; }
  // The library's own description (curl's error buffer); never part of `text()`.
  const std::string& detail() const { return detail_; }
  bool is_timeout() const { return timeout_; }
  int status() const { return status_; }
  std::uint64_t limit() const { return limit_; }

  // "error sending request for url (https://host/path)" and so on.
  std::string text() const;

  Error& with_timeout(bool timeout = true);
  Error& with_status(int status);
  // A stall error names its limit: "Download stalled: no data for 30 seconds".
  static Error stall(std::chrono::milliseconds limit);
  // "Download too slow: under 1 KiB/s for 60 seconds".
  static Error too_slow(std::chrono::milliseconds window);
  Error& with_limit(std::uint64_t limit);

 private:
  ErrorKind kind_;
  std::string url_;
  std::string detail_;
  bool timeout_ = false;
  int status_ = 0;
  std::chrono::milliseconds stall_limit_{0};  // of a stall, or the window of a slow transfer
  std::uint64_t limit_ = 0;
};

// `pattern` with the error's text in its one "{}" ("Download failed: {}"); a stall's own text stands
// alone, so every download reports it the same way; so does a slow transfer's.
std::string error_text_in(std::string_view pattern, const Error& error);

template <typename T>
using Result = std::expected<T, Error>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// First header of that name (ASCII case-insensitive).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Same scheme, host and port (the scheme's default port when none is given).
bool same_origin(const Url& a, const Url& b);

// A redirect to another origin (scheme, host or port) drops the request's credentials: Authorization,
// Cookie and Proxy-Authorization. A redirect from https to http is refused unless the policy allows it.
struct RedirectPolicy {
  enum class Action {
    follow,  // go on to the target
    stop,    // hand the redirect response itself to the caller
    refuse,  // fail with "error following redirect"
  };
  // Called for each hop before it is followed: the URL that answered with the redirect and the target.
  using Check = std::function<Action(const Url& from, const Url& to)>;

  int max_hops = 10;  // more hops than this fail with "error following redirect"; 0 follows none
  Check check;        // none: follow every hop (http and https targets only)
  bool allow_https_to_http = false;

  static RedirectPolicy none();  // redirects are returned to the caller as they come
  static RedirectPolicy limited(int max_hops);
  // Follows only hops whose target is https, refusing any other (a downgrade to http included).
  static RedirectPolicy https_only(int max_hops = 10);
};

// The bounds of a streamed download (smaller in tests).
struct StreamLimits {
  std::chrono::milliseconds stall = kDownloadStallLimit;
  std::chrono::milliseconds slow_window = kDownloadSlowWindow;
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> timeout;          // whole exchange, each request
  std::optional<std::chrono::milliseconds> connect_timeout;  // connecting only
  std::optional<std::string> user_agent;                     // none: no User-Agent header at all
  Headers default_headers;                                   // sent with every request
  RedirectPolicy redirects;
};

class Response;
class Client;

namespace detail {
struct ClientState;
struct Transfer;
}  // namespace detail

class RequestBuilder {
 public:
  // A name that is no HTTP token, or a value holding control characters (CR, LF, NUL …), makes
  // `send()` fail with "builder error" without sending anything.
  RequestBuilder& header(std::string name, std::string value);
  RequestBuilder& bearer_auth(std::string_view token);
  RequestBuilder& basic_auth(std::string_view user, std::optional<std::string_view> password);
  // A body with its Content-Type (none: no Content-Type header).
  RequestBuilder& body(std::string bytes, std::optional<std::string> content_type = std::nullopt);
  // A JSON body: the text as given, Content-Type "application/json".
  RequestBuilder& json(std::string text);
  // Replaces the client's time-out for this request (the whole exchange).
  RequestBuilder& timeout(std::chrono::milliseconds limit);
  // A streamed download: no limit on the whole exchange (neither the client's nor a request's), but a
  // stall limit: once no byte has arrived for `limits.stall` (the head included; a reader that holds the
  // transfer paused does not count), it fails with the stall error; and a speed limit: once the bytes
  // of the last `limits.slow_window` (the head included, the time held paused not counted) average
  // under kDownloadSlowBytesPerSecond, it fails with the too-slow error. Connecting may take
  // kDownloadConnectTimeout unless the client sets its own.
  RequestBuilder& streamed(StreamLimits limits = {});
  // Replaces the check of the client's redirect policy for this request (its hop limit stays).
  RequestBuilder& redirect_check(RedirectPolicy::Check check);

  // Sends the request and completes once the final response's head is in. Name the builder before
  // awaiting this: g++ 12 destroys a temporary builder inside the co_await expression twice.
  boost::asio::awaitable<Result<Response>> send() const;

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }

 private:
  friend class Client;
  RequestBuilder(std::shared_ptr<detail::ClientState> client, std::string method, std::string url);

  std::shared_ptr<detail::ClientState> client_;
  std::string method_;
  std::string url_;
  Headers headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<StreamLimits> stream_;
  RedirectPolicy::Check redirect_check_;
  bool invalid_header_ = false;
};

class Client {
 public:
  // Fails with a builder error only when the transport cannot be set up.
  static Result<Client> build(ClientOptions options = {});

  RequestBuilder get(std::string url) const { return request("GET", std::move(url)); }
  RequestBuilder post(std::string url) const { return request("POST", std::move(url)); }
  RequestBuilder put(std::string url) const { return request("PUT", std::move(url)); }
  RequestBuilder del(std::string url) const { return request("DELETE", std::move(url)); }
  RequestBuilder request(std::string method, std::string url) const;

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

// One response: its head at once, its body as it arrives. Dropping it before the body's end stops
// the transfer. Move-only; the body readers may each be used once (or `chunk()` repeatedly).
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }
  // The Content-Length the response announced; none when it announced none (or the body is encoded).
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // The URL that answered, after the redirects that were followed.
  const Url& url() const { return url_; }

  // The status error for 4xx and 5xx responses, nothing otherwise.
  std::optional<Error> error_for_status() const;

  // The next piece of the body; none at its end.
  boost::asio::awaitable<Result<std::optional<std::string>>> chunk();
  // The next piece of the body appended to `out`; false at its end. A caller that clears and reuses one
  // `out` reads a long body without an allocation per piece.
  boost::asio::awaitable<Result<bool>> append_chunk(std::string& out);
  // The whole body, at most `max_bytes` (base/reply_caps.h names the caps): a longer body fails with
  // `too_large` as soon as it is known (an announced length included), the transfer stops and what
  // was read is dropped; a body of exactly `max_bytes` passes.
  boost::asio::awaitable<Result<std::string>> bytes(std::uint64_t max_bytes);
  // The whole body decoded to UTF-8 by its charset (base::decode_text).
  boost::asio::awaitable<Result<std::string>> text(std::uint64_t max_bytes);
  // The whole body read as one JSON value; anything else fails with "error decoding response body".
  boost::asio::awaitable<Result<nlohmann::json>> json(std::uint64_t max_bytes);

 private:
  friend struct detail::Transfer;
  friend class RequestBuilder;
  Response() = default;
  // Ends the transfer; the body readers then see its end.
  void stop();

  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
  std::optional<std::uint64_t> content_length_;
  Url url_;
};

}  // namespace quilm::base::http
