#include "remote/console_clients.h"

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "remote/rcon_packet.h"
#include "remote/socket_io.h"
#include "remote/text.h"

namespace quilm::remote {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using detail::Outcome;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto kConnectTimeout = 5s;
constexpr auto kRconReadTimeout = 5s;
constexpr std::size_t kAuthReadBytes = 64;
constexpr std::size_t kAnswerReadBytes = 4096;

constexpr auto kFivemReadTimeout = 5s;
constexpr std::size_t kFivemBufferBytes = 8192;

constexpr auto kTelnetGreetingWait = 600ms;
constexpr auto kTelnetAnswerWait = 800ms;
constexpr std::size_t kTelnetGreetingBytes = 2048;
constexpr std::size_t kTelnetReadBytes = 4096;
constexpr std::size_t kTelnetAnswerLimit = 65536;

ConsoleResult fail(std::string text) { return std::unexpected(std::move(text)); }

asio::awaitable<std::optional<std::string>> connect_tcp(asio::ip::tcp::socket& socket, const ConsoleTarget& target) {
  auto connected = co_await detail::connect_within(socket, target.host, target.port, kConnectTimeout);
  if (connected.outcome == Outcome::TimedOut) co_return "Connection timeout";
  if (connected.outcome == Outcome::Failed) co_return detail::error_text(connected.error);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ConsoleResult> source_rcon_command(ConsoleTarget target, std::optional<std::string> password,
                                                   std::string command) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (auto error = co_await connect_tcp(socket, target)) co_return fail(std::move(*error));

  if (password) {
    if (auto error = co_await detail::write_all(socket, encode_rcon_packet(kRconAuthId, kRconTypeAuth, *password))) {
      co_return fail(detail::error_text(error));
    }
    const auto deadline = Clock::now() + kRconReadTimeout;
    std::string reply;
    auto read = co_await detail::read_once(socket, reply, kAuthReadBytes, deadline);
    if (read.outcome == Outcome::TimedOut) co_return fail("Auth read timeout");
    if (read.outcome == Outcome::Failed) co_return fail(detail::error_text(read.error));
    // The authentication reply follows the empty response packet, in this read or a later one; a first
    // packet that already carries id -1 is a refusal on its own.
    const std::size_t reply_at = rcon_auth_reply_offset(reply);
    while (reply_at > 0 && read.bytes > 0 && reply.size() < reply_at + kRconHeaderBytes) {
      read = co_await detail::read_once(socket, reply, kAuthReadBytes, deadline);
      if (read.outcome == Outcome::TimedOut) co_return fail("Auth read timeout");
      if (read.outcome == Outcome::Failed) co_return fail(detail::error_text(read.error));
    }
    if (rcon_auth_refused(reply, reply_at)) {
      co_return fail("RCON authentication failed: wrong password");
    }
  }

  if (auto error = co_await detail::write_all(socket, encode_rcon_packet(kRconCommandId, kRconTypeCommand, command))) {
    co_return fail(detail::error_text(error));
  }
  std::string answer;
  auto read = co_await detail::read_once(socket, answer, kAnswerReadBytes, Clock::now() + kRconReadTimeout);
  if (read.outcome == Outcome::TimedOut) co_return fail("Read timeout");
  if (read.outcome == Outcome::Failed) co_return fail(detail::error_text(read.error));
  co_return rcon_answer_text(answer);
}

asio::awaitable<ConsoleResult> fivem_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                     std::string command) {
  using asio::ip::udp;
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  if (auto failure = co_await detail::open_udp(socket, target.host, target.port)) {
    const bool bind = failure->step == detail::UdpFailure::Step::bind;
    co_return fail(fmt::format("UDP {} failed: {}", bind ? "bind" : "connect", failure->text));
  }

  std::string datagram = "\xFF\xFF\xFF\xFF";
  datagram += fmt::format("rcon {} {}", password.value_or(""), command);
  auto [send_error, sent] = co_await socket.async_send(asio::buffer(datagram), use_tuple);
  (void)sent;
  if (send_error) co_return fail(fmt::format("UDP send failed: {}", detail::error_text(send_error)));

  std::string buffer(kFivemBufferBytes, '\0');
  asio::steady_timer timer(executor, kFivemReadTimeout);
  auto received = co_await (socket.async_receive(asio::buffer(buffer), use_tuple) || timer.async_wait(use_tuple));
  if (received.index() == 1) co_return fail("FiveM RCON read timeout");
  auto [receive_error, n] = std::get<0>(received);
  if (receive_error) co_return fail(detail::error_text(receive_error));

  std::string_view reply(buffer.data(), n);
  while (!reply.empty() && static_cast<unsigned char>(reply.front()) == 0xFF) reply.remove_prefix(1);
  std::string text = base::utf8_lossy(reply);
  std::string_view answer(text);
  if (answer.starts_with("print")) answer.remove_prefix(5);
  while (!answer.empty() && (answer.front() == '\n' || answer.front() == '\r' || answer.front() == ' ')) {
    answer.remove_prefix(1);
  }
  co_return std::string(answer);
}

asio::awaitable<ConsoleResult> telnet_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                      std::string command) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (auto error = co_await connect_tcp(socket, target)) co_return fail(std::move(*error));

  std::string discarded;
  co_await detail::read_once(socket, discarded, kTelnetGreetingBytes, Clock::now() + kTelnetGreetingWait);
  if (password) {
    if (auto error = co_await detail::write_all(socket, *password + "\r\n")) co_return fail(detail::error_text(error));
    co_await detail::read_once(socket, discarded, kTelnetGreetingBytes, Clock::now() + kTelnetGreetingWait);
  }
  if (auto error = co_await detail::write_all(socket, command + "\r\n")) co_return fail(detail::error_text(error));

  std::string answer;
  while (true) {
    auto read = co_await detail::read_once(socket, answer, kTelnetReadBytes, Clock::now() + kTelnetAnswerWait);
    if (read.outcome == Outcome::TimedOut) break;
    if (read.outcome == Outcome::Failed) co_return fail(detail::error_text(read.error));
    if (read.bytes == 0 || answer.size() >= kTelnetAnswerLimit) break;
  }
  co_return trim_end_white_space(base::utf8_lossy(answer));
}

}  // namespace quilm::remote
