/*
 * Logs in to a server console over TCP, sends "list" and reads the player numbers from the text
 * that comes back. query_minecraft_list runs the steps in a fixed order: connect, send the
 * password, check the reply, send the command, collect the answer. Each step gets a fresh limit
 * and the first one that fails ends the query with its text. The collected bodies go through
 * parse_minecraft_list_answer, which joins and trims them, to parse_minecraft_list, which finds
 * the numbers.
 */
#include "monitor/probe_rcon.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.h"
#include "monitor/probe_http.h"
#include "remote/rcon_exchange.h"
#include "remote/rcon_packet.h"
#include "remote/socket_io.h"

namespace quilm::monitor {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Passed to both RCON reads, so that their failures carry this probe's texts.
constexpr remote::RconWording kProbeWording{
    .refused = "RCON auth failed — wrong password",
    .invalid = "RCON auth failed — invalid reply",
    .auth_timeout = "auth read timeout",
    .answer_timeout = "cmd read timeout",
};

// Step outcome: done, the deadline passed, or the error's text.
struct Step {
  // At most one of the two members is set; both unset means the step succeeded.
  bool timed_out = false;
  std::optional<std::string> error;
  bool ok() const { return !timed_out && !error; }
};

Step to_step(const remote::detail::ReadResult& result) {
  using remote::detail::Outcome;
  if (result.outcome == Outcome::TimedOut) return Step{true, {}};
  if (result.outcome == Outcome::Failed) return Step{false, remote::detail::error_text(result.error)};
  return Step{};
}

boost::asio::awaitable<Step> connect_step(tcp::socket& socket, const std::string& host, std::uint16_t port,
                                   std::chrono::milliseconds limit) {
  auto result = co_await remote::detail::connect_within(socket, host, port, limit);
  co_return to_step(result);
}

// The buffer only refers to `bytes`, so the caller's string must outlive the await. Both callers
// hold it in a named local.
boost::asio::awaitable<Step> write_step(tcp::socket& socket, const std::string& bytes, std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(socket.get_executor(), limit);
  // async_write completes when all the bytes are written or an error occurs, so a partial write is
  // not reported as success.
  auto result = co_await (boost::asio::async_write(socket, boost::asio::buffer(bytes), use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return Step{true, {}};
  if (auto [error, n] = std::get<0>(result); error) co_return Step{false, remote::detail::error_text(error)};
  co_return Step{};
}

// Only for a step that is not ok(): without a time-out it dereferences `error`, which must then be
// set.
std::unexpected<std::string> failed(const Step& step, std::string_view timeout_text) {
  return std::unexpected(step.timed_out ? std::string(timeout_text) : *step.error);
}

}  // namespace

// "There are 3 of a max of 20 players online" gives 3 and 20. The word after the prefix is the
// player count; the first "of" is followed by "a", which is no number, and the second by "20".
PlayerCounts parse_minecraft_list(std::string_view text) {
  constexpr std::string_view kPrefix = "There are ";
  PlayerCounts counts;
  if (!text.starts_with(kPrefix)) return counts;
  auto after = base::split_white_space(text.substr(kPrefix.size()));
  if (!after.empty()) counts.players = parse_u32_decimal(after.front()).value_or(0);
  auto words = base::split_white_space(text);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "of") continue;
    // The scan goes on after a match, so the last "of" followed by a number decides.
    if (auto n = parse_u32_decimal(words[i + 1])) counts.max_players = *n;
  }
  return counts;
}

std::expected<PlayerCounts, std::string> parse_minecraft_list_answer(const std::vector<std::string>& bodies) {
  if (bodies.empty()) return std::unexpected(std::string("response too short"));
  std::string joined;
  for (const auto& body : bodies) {
    const std::string_view view(body);
    // For an empty or all-NUL body the search gives npos, and npos + 1 wraps to 0, so nothing is
    // appended.
    joined.append(view.substr(0, view.find_last_not_of('\0') + 1));
  }
  // Decoded only after joining, so a multi-byte character split between two packets is whole
  // again.
  std::string text = base::utf8_lossy(joined);
  // If nothing but NULs is left, the search gives npos and the whole text is erased, which then
  // parses as 0 and 0.
  text.erase(0, text.find_first_not_of('\0'));
  return parse_minecraft_list(text);
}

boost::asio::awaitable<std::expected<PlayerCounts, std::string>> query_minecraft_list(std::string host, std::uint16_t port,
                                                                               std::optional<std::string> password,
                                                                               std::chrono::milliseconds step_limit) {
  using Clock = std::chrono::steady_clock;
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  if (auto step = co_await connect_step(socket, host, port, step_limit); !step.ok()) {
    co_return failed(step, "connect timeout");
  }
  const std::string auth = remote::encode_rcon_packet(remote::kRconAuthId, remote::kRconTypeAuth, password.value_or(""));
  if (auto step = co_await write_step(socket, auth, step_limit); !step.ok()) co_return failed(step, "auth write timeout");

  // The same reader serves both reads, so what it holds after authentication carries over to the
  // answer.
  remote::RconPacketReader reader;
  // The reads take a point in time, not a duration, so it is computed right before each one. Five
  // steps at the default 5 seconds can take about 25 seconds in all.
  if (auto error = co_await remote::read_rcon_auth_reply(socket, reader, Clock::now() + step_limit, kProbeWording)) {
    co_return std::unexpected(std::move(*error));
  }
  const std::string list = remote::encode_rcon_command_with_marker("list");
  if (auto step = co_await write_step(socket, list, step_limit); !step.ok()) co_return failed(step, "cmd write timeout");
  auto answer = co_await remote::read_rcon_answer(socket, reader, Clock::now() + step_limit, kProbeWording);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_minecraft_list_answer(*answer);
}

}  // namespace quilm::monitor
