#pragma once
// Socket steps with deadlines for the console clients and the status probes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace quilm::remote::detail {

enum class Outcome { Done, TimedOut, Failed };

struct ReadResult {
  Outcome outcome = Outcome::Done;
  std::size_t bytes = 0;  // 0 with Done: the peer closed the connection (TCP), or an empty datagram
  boost::system::error_code error;
};

// One datagram of a connected socket into `buffer`, waiting until `deadline`; `bytes` is its length.
boost::asio::awaitable<ReadResult> receive_once(boost::asio::ip::udp::socket& socket, std::string& buffer,
                                         std::chrono::steady_clock::time_point deadline);

// Resolves host and port and connects to the first address that accepts, all within `limit`.
boost::asio::awaitable<ReadResult> connect_within(boost::asio::ip::tcp::socket& socket, const std::string& host,
                                           std::uint16_t port, std::chrono::milliseconds limit);

// One read of at most `max` bytes, appended to `out`, waiting until `deadline`.
boost::asio::awaitable<ReadResult> read_once(boost::asio::ip::tcp::socket& socket, std::string& out, std::size_t max,
                                      std::chrono::steady_clock::time_point deadline);

// Where opening a UDP exchange stopped, and the text of the failure (error_text below, or "could not
// resolve to any address").
struct UdpFailure {
  enum class Step { bind, connect } step;
  std::string text;
};

// Opens `socket` on an ephemeral IPv4 port and connects it to the first address of host and port that
// takes it (resolving included); nothing on success.
boost::asio::awaitable<std::optional<UdpFailure>> open_udp(boost::asio::ip::udp::socket& socket, const std::string& host,
                                                    std::uint16_t port);

// Reads and drops what has already arrived, without waiting (at most `max` bytes).
void discard_received(boost::asio::ip::tcp::socket& socket, std::size_t max);

// Writes all of `bytes` (no deadline).
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket, const std::string& bytes);

// The text of a socket failure as the page sees it.
std::string error_text(const boost::system::error_code& error);

}  // namespace quilm::remote::detail
