/*
 * Runs TCP and UDP socket steps as coroutines that report failures as values. Where a step has a
 * time limit, the socket operation races a timer on the same executor, and a ReadResult says which
 * of them ended it. A TCP socket has to be connected before it is read or written, and a UDP
 * socket opened before it receives. Nothing is kept between calls: sockets and buffers belong to
 * the caller and have to outlive the awaited call.
 */
#include "remote/socket_io.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/os_error.h"

namespace quilm::remote::detail {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
// Makes an operation complete with its error code as a value instead of throwing. The || races
// below need this: an operation that throws does not win a race, while one that returns an error
// does.
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

boost::asio::awaitable<boost::system::error_code> resolve_and_connect(boost::asio::ip::tcp::socket& socket, const std::string& host,
                                                     std::uint16_t port) {
  boost::asio::ip::tcp::resolver resolver(socket.get_executor());
  const std::string service = std::to_string(port);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
  if (resolve_error) co_return resolve_error;
  // The endpoints are tried in turn, so an error left here is that of the last attempt.
  auto [connect_error, endpoint] = co_await boost::asio::async_connect(socket, endpoints, use_tuple);
  (void)endpoint;
  co_return connect_error;
}

}  // namespace

std::string error_text(const boost::system::error_code& error) {
  // errno values come in the system category.
  if (error.category() == boost::system::system_category()) return base::os_error_text(error.value());
  // Other categories, such as the resolver's, give the same number another meaning, so the
  // category goes along with the value.
  return base::os_error_text(std::error_code(error));
}

boost::asio::awaitable<ReadResult> connect_within(boost::asio::ip::tcp::socket& socket, const std::string& host,
                                           std::uint16_t port, std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(socket.get_executor(), limit);
  // Resolving and connecting count as one operation against the limit; the side that finishes
  // first cancels the other. Index 1 of the result is the timer.
  auto result = co_await (resolve_and_connect(socket, host, port) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return ReadResult{Outcome::TimedOut, 0, {}};
  const boost::system::error_code error = std::get<0>(result);
  if (error) co_return ReadResult{Outcome::Failed, 0, error};
  co_return ReadResult{};
}

boost::asio::awaitable<ReadResult> read_once(boost::asio::ip::tcp::socket& socket, std::string& out, std::size_t max,
                                      std::chrono::steady_clock::time_point deadline) {
  // A separate buffer leaves out untouched on a timeout or an error. With max at 0 the read would
  // complete at once with 0 bytes and look like a closed connection.
  std::string buffer(max, '\0');
  boost::asio::steady_timer timer(socket.get_executor(), deadline);
  auto result = co_await (socket.async_read_some(boost::asio::buffer(buffer), use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return ReadResult{Outcome::TimedOut, 0, {}};
  auto [error, n] = std::get<0>(result);
  if (error == boost::asio::error::eof) co_return ReadResult{Outcome::Done, 0, {}};
  if (error) co_return ReadResult{Outcome::Failed, 0, error};
  out.append(buffer.data(), n);
  co_return ReadResult{Outcome::Done, n, {}};
}

boost::asio::awaitable<ReadResult> receive_once(boost::asio::ip::udp::socket& socket, std::string& buffer,
                                         std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(socket.get_executor(), deadline);
  // The size buffer has on entry is the room for the datagram. It is not shrunk afterwards, so
  // only the first n bytes come from this datagram.
  auto result = co_await (socket.async_receive(boost::asio::buffer(buffer), use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return ReadResult{Outcome::TimedOut, 0, {}};
  auto [error, n] = std::get<0>(result);
  if (error) co_return ReadResult{Outcome::Failed, 0, error};
  co_return ReadResult{Outcome::Done, n, {}};
}

void discard_received(boost::asio::ip::tcp::socket& socket, std::size_t max) {
  std::string buffer;
  while (max > 0) {
    boost::system::error_code error;
    const std::size_t ready = socket.available(error);
    if (error || ready == 0) return;
    // With max at 4096 and 1000 bytes ready, this round reads up to 1000 and leaves at least 3096
    // for the next.
    buffer.resize(std::min(ready, max));
    // Bytes are there, so this returns at once.
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), error);
    if (error || n == 0) return;
    max -= n;
  }
}

boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket, const std::string& bytes) {
  auto [error, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), use_tuple);
  (void)n;
  co_return error;
}

boost::asio::awaitable<std::optional<UdpFailure>> open_udp(boost::asio::ip::udp::socket& socket, const std::string& host,
                                                    std::uint16_t port) {
  using boost::asio::ip::udp;
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), 0), error);
  // A failed open is reported as the bind step too.
  if (error) co_return UdpFailure{UdpFailure::Step::bind, error_text(error)};

  udp::resolver resolver(socket.get_executor());
  const std::string service = std::to_string(port);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
  if (resolve_error) co_return UdpFailure{UdpFailure::Step::connect, error_text(resolve_error)};
  // Stays only when the resolver gives no endpoints; otherwise the last connect error replaces it.
  std::string failure = "could not resolve to any address";
  for (const auto& entry : endpoints) {
    boost::system::error_code connect_error;
    // Connecting a UDP socket sends nothing, it only fixes the peer. An IPv6 entry fails on this
    // IPv4 socket, and the loop goes on to the next.
    socket.connect(entry.endpoint(), connect_error);
    if (!connect_error) co_return std::nullopt;
    failure = error_text(connect_error);
  }
  co_return UdpFailure{UdpFailure::Step::connect, std::move(failure)};
}

}  // namespace quilm::remote::detail
