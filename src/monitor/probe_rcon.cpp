#include "monitor/probe_rcon.h"

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

// Length of the Unicode White_Space character at `at` in UTF-8 text, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && at + 1 < text.size() && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (at + 2 >= text.size()) return 0;
  unsigned cp = ((c & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = white_space_at(text, i)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

}  // namespace

PlayerCounts parse_minecraft_list(std::string_view text) {
  constexpr std::string_view kPrefix = "There are ";
  PlayerCounts counts;
  if (!text.starts_with(kPrefix)) return counts;
  auto after = split_white_space(text.substr(kPrefix.size()));
  if (!after.empty()) counts.players = parse_u32_decimal(after.front()).value_or(0);
  auto words = split_white_space(text);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "of") continue;
    if (auto n = parse_u32_decimal(words[i + 1])) counts.max_players = *n;
  }
  return counts;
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
  if (auth_reply.size() >= remote::kRconHeaderBytes && remote::read_i32_le(auth_reply, 4) == -1) {
    co_return std::unexpected(std::string("RCON auth failed — wrong password"));
  }
  const std::string list = remote::encode_rcon_packet(remote::kRconCommandId, remote::kRconTypeCommand, "list");
  if (auto step = co_await write_step(socket, list, step_limit); !step.ok()) co_return failed(step, "cmd write timeout");
  std::string reply;
  if (auto step = co_await read_step(socket, reply, kListReplyMax, step_limit); !step.ok()) {
    co_return failed(step, "cmd read timeout");
  }
  if (reply.size() < remote::kRconHeaderBytes) co_return std::unexpected(std::string("response too short"));

  std::string text = remote::utf8_lossy(std::string_view(reply).substr(remote::kRconHeaderBytes));
  auto first = text.find_first_not_of('\0');
  if (first == std::string::npos) {
    text.clear();
  } else {
    text = text.substr(first, text.find_last_not_of('\0') - first + 1);
  }
  co_return parse_minecraft_list(text);
}

}  // namespace quilm::monitor
