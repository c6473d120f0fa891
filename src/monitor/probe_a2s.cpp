/*
 * Asks a game server for its player numbers over UDP and reads them from fixed places in the
 * reply. query_a2s_info drives the exchange: it opens the socket, sends the plain request and
 * tests the first datagram with a2s_challenge. A challenge leads to a second send with its bytes
 * appended; any other datagram goes to parse_a2s_info_reply. One deadline covers both rounds. The
 * functions that build and parse bytes keep no state and do no I/O, so they work on plain strings.
 */
#include "monitor/probe_a2s.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote/socket_io.h"

namespace quilm::monitor {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

constexpr std::string_view kQueryText = "Source Engine Query";
constexpr std::size_t kHeaderBytes = 4;
constexpr char kChallengeType = 0x41;  // S2C_CHALLENGE
constexpr std::size_t kChallengeBytes = 4;

// Offset just past the NUL that ends the string at `at`; none when the reply holds no NUL from there.
std::optional<std::size_t> skip_string(std::string_view reply, std::size_t at) {
  if (at > reply.size()) return std::nullopt;
  auto nul = reply.find('\0', at);
  if (nul == std::string_view::npos) return std::nullopt;
  // For "ab\0c" read from 0 the NUL is at 2 and the result is 3. The result equals reply.size()
  // when that NUL is the last byte.
  return nul + 1;
}

}  // namespace

std::string a2s_info_request() {
  std::string request("\xFF\xFF\xFF\xFF\x54", 5);
  request.append(kQueryText);
  // The view does not count a terminator, so the NUL is added by hand: 5 + 19 + 1 = 25 bytes.
  request.push_back('\0');
  return request;
}

std::string a2s_info_request(std::string_view challenge) {
  std::string request = a2s_info_request();
  request.append(challenge);
  return request;
}

std::optional<std::string> a2s_challenge(std::string_view reply) {
  // At least 4 + 1 + 4 = 9 bytes, which keeps the reads below in range; bytes after the ninth are
  // ignored.
  if (reply.size() < kHeaderBytes + 1 + kChallengeBytes) return std::nullopt;
  if (reply.substr(0, kHeaderBytes) != std::string_view("\xFF\xFF\xFF\xFF", 4)) return std::nullopt;
  if (reply[kHeaderBytes] != kChallengeType) return std::nullopt;
  return std::string(reply.substr(kHeaderBytes + 1, kChallengeBytes));
}

std::expected<PlayerCounts, std::string> parse_a2s_info_reply(std::string_view reply) {
  const auto too_short = std::unexpected(std::string("response too short"));
  // Header, reply type and protocol version are skipped without a look.
  std::optional<std::size_t> at = kHeaderBytes + 1 + 1;
  // The loop stops at the first string without an end, so an empty `at` is never dereferenced.
  for (int i = 0; i < 4 && at; ++i) at = skip_string(reply, *at);  // name, map, folder, game
  if (!at) return too_short;
  // With four one-letter strings `at` is 6 + 4 * 2 = 14, the players byte is at 16 and the slots
  // byte at 17, so 18 bytes are needed.
  std::size_t offset = *at + 2;  // application id
  if (offset + 2 > reply.size()) return too_short;
  // Where char is signed, a count of 200 would be negative without the cast.
  return PlayerCounts{static_cast<unsigned char>(reply[offset]), static_cast<unsigned char>(reply[offset + 1])};
}

boost::asio::awaitable<std::expected<PlayerCounts, std::string>> query_a2s_info(std::string host, std::uint16_t port,
                                                                         std::chrono::milliseconds limit) {
  using boost::asio::ip::udp;
  auto executor = co_await boost::asio::this_coro::executor;
  udp::socket socket(executor);
  if (auto failure = co_await remote::detail::open_udp(socket, host, port)) co_return std::unexpected(failure->text);

  // Set once before the loop, so a challenge does not renew the limit. Time spent in open_udp is
  // not counted.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string request = a2s_info_request();
  bool challenged = false;
  for (;;) {
    auto [send_error, sent] = co_await socket.async_send(boost::asio::buffer(request), use_tuple);
    (void)sent;
    if (send_error) co_return std::unexpected(remote::detail::error_text(send_error));

    std::array<char, kA2sReplyBuffer> buffer{};
    boost::asio::steady_timer timer(executor, deadline);
    // Whichever side ends first cancels the other. use_tuple turns errors into values, so a failed
    // receive also ends the wait, as index 0.
    auto received = co_await (socket.async_receive(boost::asio::buffer(buffer), use_tuple) || timer.async_wait(use_tuple));
    if (received.index() == 1) co_return std::unexpected(std::string("timeout"));
    auto [receive_error, n] = std::get<0>(received);
    if (receive_error) co_return std::unexpected(remote::detail::error_text(receive_error));
    std::string_view reply(buffer.data(), n);

    // Servers since 2020 may ask for their challenge first: answer it once.
    if (!challenged) {
      // The challenge is copied out of `buffer`, which dies with this round. After one answer the
      // flag sends a further challenge to the parser, so the loop ends.
      if (auto challenge = a2s_challenge(reply)) {
        challenged = true;
        request = a2s_info_request(*challenge);
        continue;
      }
    }
    co_return parse_a2s_info_reply(reply);
  }
}

}  // namespace quilm::monitor
