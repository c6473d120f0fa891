/*
 * Drives one request from send to the end of its body and folds success and failure into a plain
 * HttpOutcome, so a failed exchange returns normally with its error text filled in. The blocking
 * entry, exchange, runs the coroutine run_exchange through block_on.
 */
#include "support/http_exchange.h"

#include <limits>

#include "support/https_server.h"

namespace quilm::testing {
namespace {

namespace http = base::http;

boost::asio::awaitable<HttpOutcome> run_exchange(http::RequestBuilder request, std::optional<std::uint64_t> cap,
                                          bool as_text) {
  HttpOutcome out;
  auto response = co_await request.send();
  if (!response) {
    out.error = response.error().text();
    out.timeout = response.error().is_timeout();
    co_return out;
  }
  // Stored before the body is read, so a body failure still reports status, URL and headers beside
  // its error.
  out.status = response->status();
  out.final_url = response->url().href();
  out.headers = response->headers();
  // Holds a placeholder error until one of the two branches overwrites it.
  http::Result<std::string> body = std::unexpected(http::Error(http::ErrorKind::body));
  const std::uint64_t max_bytes = cap.value_or(std::numeric_limits<std::uint64_t>::max());
  if (as_text) {
    body = co_await response->text(max_bytes);
  } else {
    body = co_await response->bytes(max_bytes);
  }
  if (!body) {
    out.error = body.error().text();
    out.timeout = body.error().is_timeout();
    co_return out;
  }
  out.body = std::move(*body);
  co_return out;
}

}  // namespace

HttpOutcome exchange(const http::RequestBuilder& request, std::optional<std::uint64_t> cap, bool as_text) {
  return block_on(run_exchange(request, cap, as_text));
}

}  // namespace quilm::testing
