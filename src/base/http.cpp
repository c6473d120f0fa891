/*
 * Builds HTTP requests, hands them to the transfer engine and lets coroutines read the answers. A
 * Client holds a libcurl share through which its requests reuse connections, DNS results and TLS
 * sessions. RequestBuilder::send checks the request, copies it into a Transfer, starts that and
 * waits for the head; the Response then takes body pieces out of the Transfer's buffer under its
 * mutex. append_chunk is the step on which chunk, bytes, text and json rest, and stopping or
 * destroying a Response cancels a transfer that is still running.
 */
#include "base/http.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/charset.h"
#include "base/json_decode.h"
#include "base/http_engine.h"
#include "base/http_status.h"

namespace quilm::base::http {

// ---------------------------------------------------------------------------------------------------
// Errors and headers

Error::Error(ErrorKind kind, std::string url, std::string detail)
    : kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}

Error& Error::with_timeout(bool timeout) {
  timeout_ = timeout;
  return *this;
}

Error& Error::with_status(int status) {
  status_ = status;
  return *this;
}

// Uses the same stall_limit_ field as too_slow, and text() reads it according to the kind. Both
// errors are also marked as timeouts.
Error Error::stall(std::chrono::milliseconds limit) {
  Error error(ErrorKind::stalled);
  error.stall_limit_ = limit;
  return error.with_timeout();
}

Error Error::too_slow(std::chrono::milliseconds window) {
  Error error(ErrorKind::too_slow);
  error.stall_limit_ = window;
  return error.with_timeout();
}

Error& Error::with_limit(std::uint64_t limit) {
  limit_ = limit;
  return *this;
}

namespace {

// "30" for whole seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}", limit.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// "8 MiB" for whole mebibytes, else "4095 bytes".
std::string byte_count_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// "1 KiB/s" for whole kibibytes, else "512 bytes/s".
std::string speed_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second > 0 && bytes_per_second % 1024 == 0) return fmt::format("{} KiB/s", bytes_per_second / 1024);
  return fmt::format("{} bytes/s", bytes_per_second);
}

}  // namespace

// The detail is left out of this text. The URL is appended when there is one, so errors built
// without a URL end after the reason.
std::string Error::text() const {
  std::string out;
  switch (kind_) {
    case ErrorKind::builder: out = "builder error"; break;
    case ErrorKind::request: out = "error sending request"; break;
    case ErrorKind::redirect: out = "error following redirect"; break;
    case ErrorKind::body: out = "request or response body error"; break;
    case ErrorKind::decode: out = "error decoding response body"; break;
    case ErrorKind::too_large: out = fmt::format("response body too large (over {})", byte_count_text(limit_)); break;
    case ErrorKind::stalled:
      out = fmt::format("Download stalled: no data for {} seconds", seconds_text(stall_limit_));
      break;
    case ErrorKind::too_slow:
      out = fmt::format("Download too slow: under {} for {} seconds", speed_text(kDownloadSlowBytesPerSecond),
                        seconds_text(stall_limit_));
      break;
    case ErrorKind::status:
      out = fmt::format("HTTP status {} error ({})", status_ < 500 ? "client" : "server", status_text(status_));
      break;
  }
  if (!url_.empty()) out += fmt::format(" for url ({})", url_);
  return out;
}

// Stall and slowness messages are complete sentences and skip the pattern. The pattern is parsed
// at run time with one argument, so a malformed one, or one that asks for a second argument, makes
// fmt throw.
std::string error_text_in(std::string_view pattern, const Error& error) {
  if (error.kind() == ErrorKind::stalled || error.kind() == ErrorKind::too_slow) return error.text();
  return fmt::format(fmt::runtime(pattern), error.text());
}

namespace {

bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

// Refuses control characters except the tab, above all CR and LF, which would end the header line
// and let the value start another. Bytes from 0x80 up pass; the cast is needed for them, since
// with a signed char they would be negative and fall below 0x20.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

}  // namespace

// The first match wins when a name occurs more than once.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

// ---------------------------------------------------------------------------------------------------
// Redirect policies

RedirectPolicy RedirectPolicy::none() { return RedirectPolicy{.max_hops = 0, .check = {}}; }

RedirectPolicy RedirectPolicy::limited(int max_hops) { return RedirectPolicy{.max_hops = max_hops, .check = {}}; }

// Judges the target alone: a hop from http to https is followed, one from https to http is
// refused.
RedirectPolicy RedirectPolicy::https_only(int max_hops) {
  return RedirectPolicy{.max_hops = max_hops, .check = [](const Url&, const Url& to) {
                          return to.scheme() == "https" ? Action::follow : Action::refuse;
                        }};
}

// ---------------------------------------------------------------------------------------------------
// Client and requests

Result<Client> Client::build(ClientOptions options) {
  detail::start_engine();
  auto state = std::make_shared<detail::ClientState>();
  state->options = std::move(options);
  state->share = curl_share_init();
  if (!state->share) return std::unexpected(Error(ErrorKind::builder, {}, "curl_share_init failed"));
  // libcurl calls this from whichever thread uses the share, and the kind of data selects the
  // mutex, so a DNS lookup does not hold up the connection pool.
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<detail::ClientState*>(user)->locks[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<detail::ClientState*>(user)->locks[data].unlock();
  };
  // The plus turns the captureless lambda into a plain function pointer; curl_share_setopt is
  // variadic and would otherwise be passed the lambda object.
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, +unlock);
  // The raw pointer stays good when the shared_ptr is moved into the Client, as the state itself
  // keeps its address. Builders and transfers hold the state too, so it outlives the Client while
  // they need it.
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client(std::move(state));
}

RequestBuilder Client::request(std::string method, std::string url) const {
  return RequestBuilder(state_, std::move(method), std::move(url));
}

const ClientOptions& Client::options() const { return state_->options; }

RequestBuilder::RequestBuilder(std::shared_ptr<detail::ClientState> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}

// Chained calls cannot return an error, so a bad name or value sets a flag that makes send() fail.
// A repeated name is added as a further entry and replaces nothing.
RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  if (!valid_header_name(name) || !valid_header_value(value)) invalid_header_ = true;
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::bearer_auth(std::string_view token) {
  // Drops an earlier Authorization header, so the last of the auth calls wins and two are never
  // sent together.
  detail::remove_header(headers_, "Authorization");
  return header("Authorization", "Bearer " + std::string(token));
}

RequestBuilder& RequestBuilder::basic_auth(std::string_view user, std::optional<std::string_view> password) {
  std::string credentials(user);
  credentials += ':';
  // The colon stays when there is no password: user "ana" is encoded as "ana:".
  if (password) credentials += *password;
  detail::remove_header(headers_, "Authorization");
  return header("Authorization", "Basic " + base64_encode(credentials));
}

// Without a content type, a Content-Type header set earlier stays in place.
RequestBuilder& RequestBuilder::body(std::string bytes, std::optional<std::string> content_type) {
  body_ = std::move(bytes);
  if (content_type) {
    detail::remove_header(headers_, "Content-Type");
    header("Content-Type", std::move(*content_type));
  }
  return *this;
}

RequestBuilder& RequestBuilder::json(std::string text) { return body(std::move(text), "application/json"); }

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

// Takes precedence over timeout(): send() sets no overall deadline for a streamed request, so a
// long download may go on while data keeps arriving fast enough.
RequestBuilder& RequestBuilder::streamed(StreamLimits limits) {
  stream_ = limits;
  return *this;
}

RequestBuilder& RequestBuilder::redirect_check(RedirectPolicy::Check check) {
  redirect_check_ = std::move(check);
  return *this;
}

// Runs when awaited, not when called, and reads the builder's members then, so the builder must
// still be alive at that point. It copies them into the Transfer and changes none, so one builder
// can be sent repeatedly.
boost::asio::awaitable<Result<Response>> RequestBuilder::send() const {
  if (invalid_header_) co_return std::unexpected(Error(ErrorKind::builder, {}, "invalid header name or value"));
  auto url = Url::parse(url_);
  if (!url) co_return std::unexpected(Error(ErrorKind::builder, {}, "relative URL without a base"));
  if (url->scheme() != "http" && url->scheme() != "https") {
    co_return std::unexpected(Error(ErrorKind::builder, url->href(), "URL scheme is not allowed"));
  }
  if (!url->has_host() || url->hostname().empty()) {
    co_return std::unexpected(Error(ErrorKind::builder, url->href(), "URL has no host"));
  }
  auto t = std::make_shared<detail::Transfer>();
  t->client = client_;
  t->method = method_;
  t->url = *url;
  t->headers = headers_;
  for (const auto& [name, value] : client_->options.default_headers) {
    // Defaults fill gaps: a name the request already carries, in whatever letter case, keeps the
    // request's value.
    if (!find_header(t->headers, name)) t->headers.emplace_back(name, value);
  }
  t->body = body_;
  t->redirect_check = redirect_check_;
  t->connect_timeout = client_->options.connect_timeout;
  if (stream_) {
    t->stall = stream_->stall;
    // Keeps the window above zero even when the caller passes zero or less.
    t->slow_window = std::max(stream_->slow_window, std::chrono::milliseconds(1));
    if (!t->connect_timeout) t->connect_timeout = kDownloadConnectTimeout;
  } else if (auto limit = timeout_ ? timeout_ : client_->options.timeout) {
    t->deadline = std::chrono::steady_clock::now() + *limit;
  }

  detail::start_transfer(t);
  // `finished` is part of the condition because a transfer can fail before a head arrives, and the
  // wait would then never end.
  co_await detail::wait_until(t, [&] { return t->head_ready || t->finished; });

  std::optional<Error> error;
  Response response;
  {
    std::lock_guard lock(t->mutex);
    // Once the head is in, the call succeeds even if the transfer has failed since; append_chunk
    // delivers that error after the buffered data.
    if (!t->head_ready) {
      error = t->error.value_or(Error(ErrorKind::request, t->url.href(), "no response"));
    } else {
      response.status_ = t->status;
      response.headers_ = t->final_headers;
    }
  }
  if (error) co_return std::unexpected(std::move(*error));
  response.url_ = t->url;  // the engine no longer changes it once the head is in
  auto length = find_header(response.headers_, "Content-Length");
  // With a Transfer-Encoding the body's own framing sets its end, so a Content-Length beside it is
  // not used.
  if (length && !find_header(response.headers_, "Transfer-Encoding")) {
    auto text = trim_ascii_space(*length);
    std::uint64_t value = 0;
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits; twenty might not. A
    // longer or non-numeric value leaves the length unknown and does not fail the request.
    bool ok = !text.empty() && text.size() <= 19;
    for (char c : text) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) response.content_length_ = value;
  }
  response.transfer_ = std::move(t);
  co_return response;
}

// ---------------------------------------------------------------------------------------------------
// Responses

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response old(std::move(*this));  // stops the transfer this one held
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
    url_ = std::move(other.url_);
  }
  return *this;
}

Response::~Response() { stop(); }

// Safe to repeat, because the transfer is let go at the end; later reads then report the end of
// the body. The flag is set under the mutex, but the engine is called after its release, so the
// call cannot block on a lock held here.
void Response::stop() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->finished;
    transfer_->cancelled = true;
  }
  if (running) detail::cancel_transfer(transfer_);
  transfer_.reset();
}

// Other statuses, redirects that were not followed included, are no error here.
std::optional<Error> Response::error_for_status() const {
  if (status_ >= 400 && status_ < 600) return Error(ErrorKind::status, url_.href()).with_status(status_);
  return std::nullopt;
}

// Waits for data or the end, then appends what has gathered: true when something was added, false
// at the end of the body. Buffered bytes go out before an error does, so a broken transfer still
// yields what arrived and fails on the next call.
boost::asio::awaitable<Result<bool>> Response::append_chunk(std::string& out) {
  // This copy keeps the Transfer alive across the wait, even if the Response lets go of it
  // meanwhile.
  auto t = transfer_;
  if (!t) co_return false;
  co_await detail::wait_until(t, [&] { return !t->buffer.empty() || t->finished; });
  bool taken = false;
  bool resume = false;
  std::optional<Error> error;
  {
    std::lock_guard lock(t->mutex);
    if (!t->buffer.empty()) {
      // An empty `out` without room of its own takes the buffer whole; otherwise the piece is copied and
      // the buffer keeps its capacity for the next one.
      if (out.empty() && out.capacity() < t->buffer.size()) {
        out.swap(t->buffer);
      } else {
        out += t->buffer;
        t->buffer.clear();
      }
      taken = true;
      // The buffer has just been emptied, so a paused transfer can go on. The flag is cleared
      // under the lock, while the engine is called after it is released.
      if (t->paused) {
        t->paused = false;
        resume = true;
      }
    } else if (t->error) {
      error = t->error;
    }
  }
  if (resume) detail::resume_transfer(t);
  if (error) co_return std::unexpected(std::move(*error));
  co_return taken;
}

// Gives a piece, an empty optional at the end of the body, or the error, so a reader can tell a
// finished body from a broken one.
boost::asio::awaitable<Result<std::optional<std::string>>> Response::chunk() {
  std::string data;
  auto taken = co_await append_chunk(data);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (!*taken) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(data));
}

boost::asio::awaitable<Result<std::string>> Response::bytes(std::uint64_t max_bytes) {
  // The transfer stops at once: a peer that goes on sending is not read any further.
  auto too_large = [&] {
    stop();
    return Error(ErrorKind::too_large, url_.href(), fmt::format("body longer than {} bytes", max_bytes))
        .with_limit(max_bytes);
  };
  // A declared length over the limit is refused before any body is collected, which also bounds
  // the reserve below by max_bytes.
  if (content_length_ && *content_length_ > max_bytes) co_return std::unexpected(too_large());
  std::string body;
  if (content_length_) body.reserve(*content_length_);
  for (;;) {
    auto taken = co_await append_chunk(body);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (!*taken) break;
    // Covers bodies that declare no length. The check follows the append, so memory can exceed the
    // limit by one piece; a body of exactly max_bytes is accepted.
    if (body.size() > max_bytes) co_return std::unexpected(too_large());
  }
  co_return body;
}

boost::asio::awaitable<Result<std::string>> Response::text(std::uint64_t max_bytes) {
  auto body = co_await bytes(max_bytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Without a Content-Type the empty string goes in, and decode_text reads the body as UTF-8
  // unless it opens with a byte-order mark.
  co_return decode_text(*body, header("Content-Type").value_or(""));
}

boost::asio::awaitable<Result<nlohmann::json>> Response::json(std::uint64_t max_bytes) {
  auto body = co_await bytes(max_bytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The parser gets the raw bytes: unlike in text(), the charset of the Content-Type plays no
  // part. A parse failure becomes a decode error without a URL.
  auto value = base::json::parse_untrusted(*body);
  if (!value) co_return std::unexpected(Error(ErrorKind::decode, {}, std::move(value.error())));
  co_return std::move(*value);
}

}  // namespace quilm::base::http
