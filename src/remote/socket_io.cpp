#include "remote/socket_io.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/os_error.h"

namespace quilm::remote::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<std::error_code> resolve_and_connect(asio::ip::tcp::socket& socket, const std::string& host,
                                                     std::uint16_t port) {
  asio::ip::tcp::resolver resolver(socket.get_executor());
  const std::string service = std::to_string(port);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
  if (resolve_error) co_return resolve_error;
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  (void)endpoint;
  co_return connect_error;
}

}  // namespace

std::string error_text(const std::error_code& error) {
  // asio keeps errno values in a category of its own.
  if (error.category() == asio::error::get_system_category()) return base::os_error_text(error.value());
  return base::os_error_text(error);
}

asio::awaitable<ReadResult> connect_within(asio::ip::tcp::socket& socket, const std::string& host,
                                           std::uint16_t port, std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  auto result = co_await (resolve_and_connect(socket, host, port) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return ReadResult{Outcome::TimedOut, 0, {}};
  const std::error_code error = std::get<0>(result);
  if (error) co_return ReadResult{Outcome::Failed, 0, error};
  co_return ReadResult{};
}

asio::awaitable<ReadResult> read_once(asio::ip::tcp::socket& socket, std::string& out, std::size_t max,
                                      std::chrono::steady_clock::time_point deadline) {
  std::string buffer(max, '\0');
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto result = co_await (socket.async_read_some(asio::buffer(buffer), use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return ReadResult{Outcome::TimedOut, 0, {}};
  auto [error, n] = std::get<0>(result);
  if (error == asio::error::eof) co_return ReadResult{Outcome::Done, 0, {}};
  if (error) co_return ReadResult{Outcome::Failed, 0, error};
  out.append(buffer.data(), n);
  co_return ReadResult{Outcome::Done, n, {}};
}

asio::awaitable<ReadResult> receive_once(asio::ip::udp::socket& socket, std::string& buffer,
                                         std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto result = co_await (socket.async_receive(asio::buffer(buffer), use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return ReadResult{Outcome::TimedOut, 0, {}};
  auto [error, n] = std::get<0>(result);
  if (error) co_return ReadResult{Outcome::Failed, 0, error};
  co_return ReadResult{Outcome::Done, n, {}};
}

asio::awaitable<std::error_code> write_all(asio::ip::tcp::socket& socket, const std::string& bytes) {
  auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  (void)n;
  co_return error;
}

asio::awaitable<std::optional<UdpFailure>> open_udp(asio::ip::udp::socket& socket, const std::string& host,
                                                    std::uint16_t port) {
  using asio::ip::udp;
  std::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) co_return UdpFailure{UdpFailure::Step::bind, error_text(error)};

  udp::resolver resolver(socket.get_executor());
  const std::string service = std::to_string(port);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
  if (resolve_error) co_return UdpFailure{UdpFailure::Step::connect, error_text(resolve_error)};
  std::string failure = "could not resolve to any address";
  for (const auto& entry : endpoints) {
    std::error_code connect_error;
    socket.connect(entry.endpoint(), connect_error);
    if (!connect_error) co_return std::nullopt;
    failure = error_text(connect_error);
  }
  co_return UdpFailure{UdpFailure::Step::connect, std::move(failure)};
}

}  // namespace quilm::remote::detail
