#include "monitor/probe_rcon.h"

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/utf8.h"
#include "monitor/probe_http.h"
#include "remote/rcon_packet.h"
#include "remote/socket_io.h"
#include "remote/text.h"

namespace quilm::monitor {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kAuthReplyMax = 256;
constexpr std::size_t kListReplyMax = 4096;

// Step outcome: done, the deadline passed, or the error's text.
struct Step {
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

asio::awaitable<Step> connect_step(tcp::socket& socket, const std::string& host, std::uint16_t port,
                                   std::chrono::milliseconds limit) {
  auto result = co_await remote::detail::connect_within(socket, host, port, limit);
  co_return to_step(result);
}

asio::awaitable<Step> write_step(tcp::socket& socket, const std::string& bytes, std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  auto result = co_await (asio::async_write(socket, asio::buffer(bytes), use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return Step{true, {}};
  if (auto [error, n] = std::get<0>(result); error) co_return Step{false, remote::detail::error_text(error)};
  co_return Step{};
}

// One read of at most `max` bytes into `out`; the peer closing counts as 0 bytes read.
asio::awaitable<Step> read_step(tcp::socket& socket, std::string& out, std::size_t max,
                                std::chrono::milliseconds limit) {
  out.clear();
  auto result = co_await remote::detail::read_once(socket, out, max, std::chrono::steady_clock::now() + limit);
  co_return to_step(result);
}

std::unexpected<std::string> failed(const Step& step, std::string_view timeout_text) {
  return std::unexpected(step.timed_out ? std::string(timeout_text) : *step.error);
}

}  // namespace

PlayerCounts parse_minecraft_list(std::string_view text) {
  constexpr std::string_view kPrefix = "There are ";
  PlayerCounts counts;
  if (!text.starts_with(kPrefix)) return counts;
  auto after = base::split_white_space(text.substr(kPrefix.size()));
  if (!after.empty()) counts.players = parse_u32_decimal(after.front()).value_or(0);
  auto words = base::split_white_space(text);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "of") continue;
    if (auto n = parse_u32_decimal(words[i + 1])) counts.max_players = *n;
  }
  return counts;
}

std::expected<PlayerCounts, std::string> parse_minecraft_list_reply(std::string_view reply) {
  if (reply.size() < remote::kRconHeaderBytes) return std::unexpected(std::string("response too short"));
  std::string text = base::utf8_lossy(reply.substr(remote::kRconHeaderBytes));
  auto first = text.find_first_not_of('\0');
  if (first == std::string::npos) {
    text.clear();
  } else {
    text = text.substr(first, text.find_last_not_of('\0') - first + 1);
  }
  return parse_minecraft_list(text);
}

asio::awaitable<std::expected<PlayerCounts, std::string>> query_minecraft_list(std::string host, std::uint16_t port,
                                                                               std::optional<std::string> password,
                                                                               std::chrono::milliseconds step_limit) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto step = co_await connect_step(socket, host, port, step_limit); !step.ok()) {
    co_return failed(step, "connect timeout");
  }
  const std::string auth = remote::encode_rcon_packet(remote::kRconAuthId, remote::kRconTypeAuth, password.value_or(""));
  if (auto step = co_await write_step(socket, auth, step_limit); !step.ok()) co_return failed(step, "auth write timeout");
  std::string auth_reply;
  if (auto step = co_await read_step(socket, auth_reply, kAuthReplyMax, step_limit); !step.ok()) {
    co_return failed(step, "auth read timeout");
  }
  if (remote::rcon_auth_refused(auth_reply)) {
    co_return std::unexpected(std::string("RCON auth failed — wrong password"));
  }
  const std::string list = remote::encode_rcon_packet(remote::kRconCommandId, remote::kRconTypeCommand, "list");
  if (auto step = co_await write_step(socket, list, step_limit); !step.ok()) co_return failed(step, "cmd write timeout");
  std::string reply;
  if (auto step = co_await read_step(socket, reply, kListReplyMax, step_limit); !step.ok()) {
    co_return failed(step, "cmd read timeout");
  }
  co_return parse_minecraft_list_reply(reply);
}

}  // namespace quilm::monitor
