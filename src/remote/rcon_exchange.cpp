/*
 * Turns the byte stream of an already connected socket into a login verdict or the packet bodies
 * of one answer. Both loops empty the packet reader first and read the socket only when no whole
 * packet is left in it. The same reader has to serve both calls on a connection, because bytes
 * that arrive right behind the login reply stay in it. Nothing is sent here, so the caller writes
 * each request before awaiting its reply.
 */
#include "remote/rcon_exchange.h"

#include <algorithm>

#include <fmt/format.h>

#include "remote/answer_limits.h"
#include "remote/socket_io.h"

namespace quilm::remote {

namespace {

using Clock = std::chrono::steady_clock;
using detail::Outcome;

constexpr std::size_t kReadBytes = 16 * 1024;

}  // namespace

boost::asio::awaitable<std::optional<std::string>> read_rcon_auth_reply(boost::asio::ip::tcp::socket& socket,
                                                                 RconPacketReader& reader, Clock::time_point deadline,
                                                                 const RconWording& wording) {
  // At most one empty response packet is passed over; a second one like it ends the wait as
  // invalid.
  bool skipped_empty = false;
  while (true) {
    while (true) {
      auto packet = reader.next();
      if (!packet) co_return std::string(wording.invalid);
      if (!*packet) break;
      switch (rcon_auth_step(**packet, skipped_empty)) {
        case RconAuthStep::skip:
          skipped_empty = true;
          continue;
        case RconAuthStep::accepted:
          co_return std::nullopt;
        case RconAuthStep::refused:
          co_return std::string(wording.refused);
        case RconAuthStep::invalid:
          co_return std::string(wording.invalid);
      }
    }
    std::string bytes;
    auto read = co_await detail::read_once(socket, bytes, kReadBytes, deadline);
    if (read.outcome == Outcome::TimedOut) {
      // A packet cut off by the deadline counts as a bad reply; plain silence, even after the
      // skipped packet, counts as a timeout.
      co_return std::string(reader.holds_partial() ? wording.invalid : wording.auth_timeout);
    }
    if (read.outcome == Outcome::Failed) co_return detail::error_text(read.error);
    if (read.bytes == 0) co_return std::string(wording.invalid);
    reader.feed(bytes);
  }
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> read_rcon_answer(
    boost::asio::ip::tcp::socket& socket, RconPacketReader& reader, Clock::time_point deadline,
    const RconWording& wording) {
  RconAnswer answer;
  // Bytes left over from the authentication count as the answer's beginning.
  bool begun = reader.holds_partial();
  // Starting from now gives leftover bytes a full quiet gap for their remainder to arrive.
  auto last_bytes_at = Clock::now();
  while (true) {
    while (true) {
      auto packet = reader.next();
      if (!packet) co_return std::unexpected(fmt::format("Invalid RCON packet size: {}", packet.error()));
      if (!*packet) break;
      begun = true;
      if (answer.take(std::move(**packet))) co_return answer.release();
    }
    // The gap can only shorten the wait: with 5000 ms allowed and the last bytes at 4900 ms, it
    // ends at 5000, not 5050.
    const auto wait_until = begun ? std::min(deadline, last_bytes_at + kAnswerQuietGap) : deadline;
    std::string bytes;
    auto read = co_await detail::read_once(socket, bytes, kReadBytes, wait_until);
    if (read.outcome == Outcome::TimedOut) {
      if (!begun) co_return std::unexpected(std::string(wording.answer_timeout));
      // Silence after the beginning is a normal end; a packet still incomplete in the reader is
      // left out.
      co_return answer.release();
    }
    // A server that drops the connection after a command leaves the end marker unread, and its
    // system answers that with a reset: an end like closing.
    if (read.outcome == Outcome::Failed && read.error != boost::asio::error::connection_reset) {
      co_return std::unexpected(detail::error_text(read.error));
    }
    // An end before any whole packet gives an empty list, not an error.
    if (read.outcome == Outcome::Failed || read.bytes == 0) co_return answer.release();
    begun = true;
    last_bytes_at = Clock::now();
    reader.feed(bytes);
  }
}

}  // namespace quilm::remote
