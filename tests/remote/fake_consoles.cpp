#include "remote/fake_consoles.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <httplib.h>

#include "remote/rcon_packet.h"

namespace quilm::testing {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace std::chrono_literals;
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

tcp::acceptor loopback_acceptor(boost::asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor;
}

std::int32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t bits = 0;
  for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(bytes[at + k]);
  return static_cast<std::int32_t>(bits);
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(use_tuple);
}

boost::asio::awaitable<std::error_code> send_text(tcp::socket& socket, const std::string& text) {
  auto [error, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(text), use_tuple);
  (void)n;
  co_return error;
}

}  // namespace

// ---- LoopbackThread ----

LoopbackThread::LoopbackThread() = default;

void LoopbackThread::start() {
  thread_ = std::thread([this] {
    auto guard = boost::asio::make_work_guard(io_);
    io_.run();
  });
}

LoopbackThread::~LoopbackThread() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

// ---- Source RCON ----

struct FakeSourceRconServer::State {
  SourceRconOptions options;
  mutable std::mutex mutex;
  std::vector<RconPacket> packets;
  int connections = 0;

  void record(RconPacket packet) {
    std::lock_guard lock(mutex);
    packets.push_back(std::move(packet));
  }
};

namespace {

boost::asio::awaitable<std::error_code> send_auth_reply(const SourceRconOptions& options, tcp::socket& socket,
                                                 std::int32_t id, bool accepted) {
  if (options.raw_auth_reply) co_return co_await send_text(socket, *options.raw_auth_reply);
  const std::string reply = remote::encode_rcon_packet(accepted ? id : -1, remote::kRconTypeAuthResponse, "");
  if (!options.empty_packet_before_auth) co_return co_await send_text(socket, reply);
  const std::string empty = remote::encode_rcon_packet(id, remote::kRconTypeResponse, "");
  if (!options.split_auth_reply) co_return co_await send_text(socket, empty + reply);
  if (auto error = co_await send_text(socket, empty)) co_return error;
  co_await pause(50ms);
  co_return co_await send_text(socket, reply);
}

boost::asio::awaitable<std::error_code> send_answer(const SourceRconOptions& options, tcp::socket& socket,
                                             const RconPacket& command) {
  if (options.raw_answer) co_return co_await send_text(socket, *options.raw_answer);
  const std::string text = options.answer(command.body);
  std::size_t at = 0;
  do {
    if (at > 0 && options.packet_gap.count() > 0) co_await pause(options.packet_gap);
    const std::string_view piece = std::string_view(text).substr(at, options.packet_body_max);
    const std::string packet = remote::encode_rcon_packet(command.id, remote::kRconTypeResponse, piece);
    if (auto error = co_await send_text(socket, packet)) co_return error;
    at += piece.size();
  } while (at < text.size());
  co_return std::error_code();
}

boost::asio::awaitable<std::error_code> send_marker_reply(const SourceRconOptions& options, tcp::socket& socket,
                                                   const RconPacket& marker) {
  std::string reply;
  switch (options.marker) {
    case MarkerReply::source:
      reply = remote::encode_rcon_packet(marker.id, remote::kRconTypeResponse, "") +
              remote::encode_rcon_packet(marker.id, remote::kRconTypeResponse, std::string("\0\x01\0\0", 4));
      break;
    case MarkerReply::minecraft:
      reply = remote::encode_rcon_packet(marker.id, remote::kRconTypeResponse,
                                         "Unknown request " + std::to_string(marker.type));
      break;
    case MarkerReply::none:
      co_return std::error_code();
  }
  if (auto error = co_await send_text(socket, reply)) co_return error;
  if (!options.after_marker) co_return std::error_code();
  co_await pause(50ms);
  co_return co_await send_text(socket, *options.after_marker);
}

boost::asio::awaitable<void> rcon_session(std::shared_ptr<FakeSourceRconServer::State> state, tcp::socket socket) {
  const auto& options = state->options;
  bool authenticated = !options.password.has_value();
  while (true) {
    std::string size_bytes(4, '\0');
    auto [e1, n1] = co_await boost::asio::async_read(socket, boost::asio::buffer(size_bytes), use_tuple);
    if (e1) co_return;
    const std::int32_t size = le32(size_bytes, 0);
    if (size < 10 || size > 4096 + 10) co_return;  // not a packet: drop the client
    std::string rest(static_cast<std::size_t>(size), '\0');
    auto [e2, n2] = co_await boost::asio::async_read(socket, boost::asio::buffer(rest), use_tuple);
    if (e2) co_return;
    RconPacket packet{le32(rest, 0), le32(rest, 4), rest.substr(8, rest.size() - 10)};
    state->record(packet);

    std::error_code error;
    if (packet.type == remote::kRconTypeAuth) {
      if (options.silent_auth) continue;
      authenticated = options.password && packet.body == *options.password;
      error = co_await send_auth_reply(options, socket, packet.id, authenticated);
    } else if (!authenticated) {
      co_return;  // an unauthenticated request ends the connection
    } else if (options.silent_command) {
      continue;
    } else if (packet.type == remote::kRconTypeCommand) {
      error = co_await send_answer(options, socket, packet);
    } else {
      error = co_await send_marker_reply(options, socket, packet);
    }
    if (error) co_return;
  }
}

boost::asio::awaitable<void> rcon_accept(std::shared_ptr<FakeSourceRconServer::State> state, tcp::acceptor acceptor) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;
    {
      std::lock_guard lock(state->mutex);
      ++state->connections;
    }
    boost::asio::co_spawn(acceptor.get_executor(), rcon_session(state, std::move(socket)), boost::asio::detached);
  }
}

}  // namespace

FakeSourceRconServer::FakeSourceRconServer(SourceRconOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto acceptor = loopback_acceptor(loop_.io());
  port_ = acceptor.local_endpoint().port();
  boost::asio::co_spawn(loop_.io(), rcon_accept(state_, std::move(acceptor)), boost::asio::detached);
  loop_.start();
}

FakeSourceRconServer::~FakeSourceRconServer() = default;

std::vector<RconPacket> FakeSourceRconServer::packets() const {
  std::lock_guard lock(state_->mutex);
  return state_->packets;
}

int FakeSourceRconServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// ---- FiveM ----

struct FakeFivemServer::State {
  FivemOptions options;
  mutable std::mutex mutex;
  std::vector<std::string> datagrams;
};

namespace {

boost::asio::awaitable<void> fivem_serve(std::shared_ptr<FakeFivemServer::State> state, udp::socket socket) {
  const auto& options = state->options;
  std::string buffer(65536, '\0');
  while (true) {
    udp::endpoint sender;
    auto [error, n] = co_await socket.async_receive_from(boost::asio::buffer(buffer), sender, use_tuple);
    if (error) co_return;
    {
      std::lock_guard lock(state->mutex);
      state->datagrams.emplace_back(buffer.data(), n);
    }
    if (!options.reply) continue;
    co_await socket.async_send_to(boost::asio::buffer(*options.reply), sender, use_tuple);
    for (const auto& datagram : options.more) {
      co_await pause(options.gap);
      co_await socket.async_send_to(boost::asio::buffer(datagram), sender, use_tuple);
    }
    const std::string endless(options.endless_bytes, 'x');
    while (!endless.empty()) {
      co_await pause(options.gap);
      co_await socket.async_send_to(boost::asio::buffer(endless), sender, use_tuple);
    }
  }
}

}  // namespace

FakeFivemServer::FakeFivemServer(FivemOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  udp::socket socket(loop_.io(), udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  port_ = socket.local_endpoint().port();
  boost::asio::co_spawn(loop_.io(), fivem_serve(state_, std::move(socket)), boost::asio::detached);
  loop_.start();
}

FakeFivemServer::~FakeFivemServer() = default;

std::vector<std::string> FakeFivemServer::datagrams() const {
  std::lock_guard lock(state_->mutex);
  return state_->datagrams;
}

// ---- telnet ----

struct FakeTelnetServer::State {
  TelnetOptions options;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// The lines of others, with whatever the session has queued between two of them; every write of a
// chattering session goes through here, so lines are never interleaved.
boost::asio::awaitable<void> telnet_chatter(std::shared_ptr<FakeTelnetServer::State> state,
                                            std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::string> queued) {
  const auto& options = state->options;
  for (int n = 0;; ++n) {
    co_await pause(options.chatter_gap);
    std::string out = options.chatter(n) + *queued;
    queued->clear();
    if (co_await send_text(*socket, out)) co_return;
  }
}

boost::asio::awaitable<void> telnet_session(std::shared_ptr<FakeTelnetServer::State> state, tcp::socket accepted) {
  const auto& options = state->options;
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  auto queued = std::make_shared<std::string>();
  bool chattering = false;
  const auto send = [&](const std::string& text) -> boost::asio::awaitable<std::error_code> {
    if (!chattering) co_return co_await send_text(*socket, text);
    *queued += text;
    co_return std::error_code();
  };
  const auto start_chatter = [&] {
    if (!options.chatter || chattering) return;
    chattering = true;
    boost::asio::co_spawn(socket->get_executor(), telnet_chatter(state, socket, queued), boost::asio::detached);
  };
  std::string greeting = "*** Connected with 7DTD server.\r\n*** Dedicated server only build\r\n\r\n";
  if (options.password) greeting += "Please enter password:\r\n";
  if (!options.password) greeting += options.backlog;
  if (co_await send_text(*socket, greeting)) co_return;
  bool logged_in = !options.password.has_value();
  if (logged_in) start_chatter();
  std::string pending;
  while (true) {
    auto [error, n] =
        co_await boost::asio::async_read_until(*socket, boost::asio::dynamic_buffer(pending), "\n", use_tuple);
    if (error) co_return;
    std::string line = pending.substr(0, n);
    pending.erase(0, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(line);
    }
    if (!logged_in) {
      logged_in = line == *options.password;
      const std::string reply = logged_in ? "Logon successful.\r\n\r\n\r\n" + options.backlog
                                          : std::string("Password incorrect, please enter password:\r\n");
      if (co_await send_text(*socket, reply)) co_return;
      if (logged_in) start_chatter();
      continue;
    }
    if (options.flood_bytes > 0) {
      std::size_t sent = 0;
      while (sent < options.flood_bytes) {
        const std::size_t piece = std::min<std::size_t>(1000, options.flood_bytes - sent);
        if (co_await send_text(*socket, std::string(piece, 'x'))) co_return;
        sent += piece;
        co_await pause(1ms);
      }
      continue;
    }
    const std::string answer = options.answer(line);
    if (co_await send(answer)) co_return;
    if (options.close_after_answer) co_return;
    const std::string dot = ".";
    while (options.trickle.count() > 0) {
      co_await pause(options.trickle);
      if (co_await send(dot)) co_return;
    }
  }
}

boost::asio::awaitable<void> telnet_accept(std::shared_ptr<FakeTelnetServer::State> state, tcp::acceptor acceptor) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;
    boost::asio::co_spawn(acceptor.get_executor(), telnet_session(state, std::move(socket)), boost::asio::detached);
  }
}

}  // namespace

FakeTelnetServer::FakeTelnetServer(TelnetOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto acceptor = loopback_acceptor(loop_.io());
  port_ = acceptor.local_endpoint().port();
  boost::asio::co_spawn(loop_.io(), telnet_accept(state_, std::move(acceptor)), boost::asio::detached);
  loop_.start();
}

FakeTelnetServer::~FakeTelnetServer() = default;

std::vector<std::string> FakeTelnetServer::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

// ---- REST ----

struct FakeRestConsole::State {
  RestOptions options;
  mutable std::mutex mutex;
  std::vector<RestRequest> requests;
  std::unique_ptr<HttpsServer> server = HttpsServer::plain_http();  // stopped first, before the rest goes
};

FakeRestConsole::FakeRestConsole(RestOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto* state = state_.get();
  auto handle = [state](const httplib::Request& request, httplib::Response& response) {
    RestRequest seen{request.method, request.path, request.body, request.get_header_value("Content-Type"),
                     std::nullopt};
    if (request.has_header("Authorization")) seen.authorization = request.get_header_value("Authorization");
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(seen);
    }
    if (state->options.delay.count() > 0) state->server->wait_for_stop(state->options.delay);
    response.status = state->options.status;
    if (state->options.trickle.count() > 0) {
      auto body = std::make_shared<std::string>(state->options.body(seen));
      response.set_content_provider(body->size(), state->options.content_type.c_str(),
                                    [state, body](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (state->server->wait_for_stop(state->options.trickle)) return false;
                                      return sink.write(body->data() + offset, 1);
                                    });
      return;
    }
    response.set_content(state->options.body(seen), state->options.content_type.c_str());
  };
  state_->server->server().Post(R"(/.*)", handle);
  state_->server->server().Get(R"(/.*)", handle);
  state_->server->start();
  port_ = state_->server->port();
}

FakeRestConsole::~FakeRestConsole() = default;

std::vector<RestRequest> FakeRestConsole::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace quilm::testing
