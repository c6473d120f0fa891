#include "remote/console_clients.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "remote/answer_limits.h"
#include "remote/rcon_exchange.h"
#include "remote/rcon_packet.h"
#include "remote/socket_io.h"
#include "remote/telnet_answer.h"

namespace quilm::remote {

namespace {

using namespace std::chrono_literals;
using detail::Outcome;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

constexpr auto kConnectTimeout = 5s;
constexpr std::size_t kFivemBufferBytes = 8192;

constexpr auto kTelnetGreetingWait = 600ms;
constexpr auto kTelnetAnswerWait = 800ms;  // without a byte of the answer
constexpr std::size_t kTelnetGreetingBytes = 2048;
constexpr std::size_t kTelnetReadBytes = 4096;
constexpr std::size_t kTelnetAnswerLimit = 65536;
constexpr std::size_t kTelnetBacklogBytes = 1 << 20;  // dropped at most before the command

constexpr RconWording kSourceWording{
    .refused = "RCON authentication failed: wrong password",
    .invalid = "RCON authentication failed: invalid reply",
    .auth_timeout = "Auth read timeout",
    .answer_timeout = "Read timeout",
};

ConsoleResult fail(std::string text) { return std::unexpected(std::move(text)); }

boost::asio::awaitable<std::optional<std::string>> connect_tcp(boost::asio::ip::tcp::socket& socket, const ConsoleTarget& target) {
  auto connected = co_await detail::connect_within(socket, target.host, target.port, kConnectTimeout);
  if (connected.outcome == Outcome::TimedOut) co_return "Connection timeout";
  if (connected.outcome == Outcome::Failed) co_return detail::error_text(connected.error);
  co_return std::nullopt;
}

// One datagram's part of the answer: without the leading FF bytes and the "print" header. The first
// also loses the line breaks and spaces after its header; a later one only the header's own separator,
// for its text may begin with the spaces of a column.
std::string_view fivem_datagram_text(std::string_view datagram, bool first) {
  while (!datagram.empty() && static_cast<unsigned char>(datagram.front()) == 0xFF) datagram.remove_prefix(1);
  if (datagram.starts_with("print")) datagram.remove_prefix(5);
  auto separator = [&] {
    return !datagram.empty() && (datagram.front() == '\n' || datagram.front() == '\r' || datagram.front() == ' ');
  };
  if (first) {
    while (separator()) datagram.remove_prefix(1);
  } else if (datagram.starts_with("\r\n")) {
    datagram.remove_prefix(2);
  } else if (separator()) {
    datagram.remove_prefix(1);
  }
  return datagram;
}

}  // namespace

boost::asio::awaitable<ConsoleResult> source_rcon_command(ConsoleTarget target, std::optional<std::string> password,
                                                   std::string command, std::chrono::milliseconds read_limit) {
  boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  if (auto error = co_await connect_tcp(socket, target)) co_return fail(std::move(*error));

  RconPacketReader reader;
  if (password) {
    if (auto error = co_await detail::write_all(socket, encode_rcon_packet(kRconAuthId, kRconTypeAuth, *password))) {
      co_return fail(detail::error_text(error));
    }
    // The command goes only once the server has confirmed the authentication.
    if (auto error = co_await read_rcon_auth_reply(socket, reader, Clock::now() + read_limit, kSourceWording)) {
      co_return fail(std::move(*error));
    }
  }

  if (auto error = co_await detail::write_all(socket, encode_rcon_command_with_marker(command))) {
    co_return fail(detail::error_text(error));
  }
  auto answer = co_await read_rcon_answer(socket, reader, Clock::now() + read_limit, kSourceWording);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return rcon_answer_text(*answer);
}

boost::asio::awaitable<ConsoleResult> fivem_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                     std::string command, std::chrono::milliseconds read_limit) {
  using boost::asio::ip::udp;
  udp::socket socket(co_await boost::asio::this_coro::executor);
  if (auto failure = co_await detail::open_udp(socket, target.host, target.port)) {
    const bool bind = failure->step == detail::UdpFailure::Step::bind;
    co_return fail(fmt::format("UDP {} failed: {}", bind ? "bind" : "connect", failure->text));
  }

  std::string datagram = "\xFF\xFF\xFF\xFF";
  datagram += fmt::format("rcon {} {}", password.value_or(""), command);
  auto [send_error, sent] = co_await socket.async_send(boost::asio::buffer(datagram), use_tuple);
  (void)sent;
  if (send_error) co_return fail(fmt::format("UDP send failed: {}", detail::error_text(send_error)));

  // A long answer comes in several datagrams: collect them until a quiet gap, the cap or the deadline.
  const auto deadline = Clock::now() + read_limit;
  std::string answer;
  std::string buffer(kFivemBufferBytes, '\0');
  bool begun = false;
  while (answer.size() <= kAnswerMaxBytes) {  // a byte past the cap shows whether the cap cuts a character
    const auto wait_until = begun ? std::min(deadline, Clock::now() + kAnswerQuietGap) : deadline;
    auto received = co_await detail::receive_once(socket, buffer, wait_until);
    if (received.outcome == Outcome::TimedOut) {
      if (!begun) co_return fail("FiveM RCON read timeout");
      break;
    }
    if (received.outcome == Outcome::Failed) co_return fail(detail::error_text(received.error));
    answer += fivem_datagram_text(std::string_view(buffer.data(), received.bytes), !begun);
    begun = true;
  }
  co_return base::utf8_lossy(base::utf8_prefix(answer, kAnswerMaxBytes));
}

boost::asio::awaitable<ConsoleResult> telnet_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                      std::string command, std::chrono::milliseconds read_limit) {
  boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  if (auto error = co_await connect_tcp(socket, target)) co_return fail(std::move(*error));

  std::string discarded;
  co_await detail::read_once(socket, discarded, kTelnetGreetingBytes, Clock::now() + kTelnetGreetingWait);
  if (password) {
    if (auto error = co_await detail::write_all(socket, *password + "\r\n")) co_return fail(detail::error_text(error));
    co_await detail::read_once(socket, discarded, kTelnetGreetingBytes, Clock::now() + kTelnetGreetingWait);
  }
  // What came before the command (the rest of the greeting, a busy console's other output) is not its answer.
  detail::discard_received(socket, kTelnetBacklogBytes);
  if (auto error = co_await detail::write_all(socket, command + "\r\n")) co_return fail(detail::error_text(error));

  // Until a quiet gap in the answer, the peer closing, the cap, or the limit on the whole.
  const auto deadline = Clock::now() + read_limit;
  auto last_answer_at = Clock::now();
  TelnetAnswer answer;
  std::string bytes;
  while (answer.size() < kTelnetAnswerLimit) {
    bytes.clear();
    const auto wait_until = std::min(deadline, last_answer_at + kTelnetAnswerWait);
    auto read = co_await detail::read_once(socket, bytes, kTelnetReadBytes, wait_until);
    if (read.outcome == Outcome::TimedOut) break;
    if (read.outcome == Outcome::Failed) co_return fail(detail::error_text(read.error));
    if (read.bytes == 0) break;
    if (answer.feed(bytes)) last_answer_at = Clock::now();
  }
  co_return answer.text();
}

}  // namespace quilm::remote
