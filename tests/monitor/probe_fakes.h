#pragma once
// Loopback peers of the status probes, each on 127.0.0.1 and a free port of its own, answering as the
// public protocol descriptions say and recording what they received:
//   FakeA2sServer     the Source engine A2S_INFO query (UDP): full, truncated, challenge and silent modes
//   FakeHttpServer    plain HTTP with canned answers per path (txAdmin, Palworld, REST counts; in support/)
//   FakeMinecraftRcon the Minecraft console over Source RCON (TCP): one auth reply, answers in packets of 4096

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"
#include "remote/rcon_packet.h"
#include "support/fake_http_server.h"

namespace quilm::testing {

// Runs `task` on the process runtime and waits for it (a hang past a minute aborts the run).
template <typename T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(core::new_strand(), std::move(task), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return future.get();
}

// An io_context served on a thread of its own until destroyed.
class FakeLoop {
 public:
  FakeLoop() = default;
  ~FakeLoop() { stop(); }
  FakeLoop(const FakeLoop&) = delete;
  FakeLoop& operator=(const FakeLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  void start() {
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// ---- A2S_INFO ----

enum class A2sMode {
  full,       // the whole A2S_INFO reply
  truncated,  // the reply cut off before the max.-players byte
  challenge,  // an S2C_CHALLENGE first; only a request carrying that challenge gets the reply
  silent,     // never answers
};

struct A2sInfo {
  std::string name = "Fake Server";
  std::string map = "de_dust2";
  std::string folder = "cstrike";
  std::string game = "Counter-Strike";
  std::uint16_t app_id = 10;
  std::uint8_t players = 7;
  std::uint8_t max_players = 24;
};

// The reply as the protocol lays it out: header, 'I', protocol, four strings, app id, players, max.
// players, bots, server type, environment, visibility, VAC.
inline std::string a2s_info_reply(const A2sInfo& info) {
  std::string out("\xFF\xFF\xFF\xFF\x49\x11", 6);
  for (const auto* s : {&info.name, &info.map, &info.folder, &info.game}) {
    out += *s;
    out.push_back('\0');
  }
  out.push_back(static_cast<char>(info.app_id & 0xFF));
  out.push_back(static_cast<char>(info.app_id >> 8));
  out.push_back(static_cast<char>(info.players));
  out.push_back(static_cast<char>(info.max_players));
  out += std::string("\x00" "d" "l" "\x00" "\x01", 5);
  return out;
}

class FakeA2sServer {
 public:
  static constexpr std::string_view kChallenge = "\x4B\xA1\x7E\x09";

  explicit FakeA2sServer(A2sMode mode = A2sMode::full, A2sInfo info = {})
      : mode_(mode), info_(std::move(info)), socket_(loop_.io(), boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = socket_.local_endpoint().port();
    receive();
    loop_.start();
  }
  ~FakeA2sServer() { loop_.stop(); }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_, [this](boost::system::error_code error, std::size_t n) {
      if (error) return;
      std::string request(buffer_.data(), n);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (auto reply = answer(request)) socket_.send_to(boost::asio::buffer(*reply), sender_, 0, error);
      receive();
    });
  }

  std::optional<std::string> answer(const std::string& request) const {
    static const std::string kInfoRequest = std::string("\xFF\xFF\xFF\xFF\x54Source Engine Query", 24) + '\0';
    if (request.compare(0, kInfoRequest.size(), kInfoRequest) != 0) return std::nullopt;
    std::string reply = a2s_info_reply(info_);
    switch (mode_) {
      case A2sMode::full:
        return reply;
      case A2sMode::truncated:
        return reply.substr(0, reply.size() - 6);  // ends with the players byte
      case A2sMode::challenge:
        if (request.substr(kInfoRequest.size()) == kChallenge) return reply;
        return std::string("\xFF\xFF\xFF\xFF\x41", 5) + std::string(kChallenge);
      case A2sMode::silent:
        return std::nullopt;
    }
    return std::nullopt;
  }

  A2sMode mode_;
  A2sInfo info_;
  FakeLoop loop_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint sender_;
  std::array<char, 2048> buffer_{};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// ---- Minecraft console (Source RCON) ----

struct RconPacketSeen {
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::string body;
};

inline std::string rcon_packet(std::int32_t id, std::int32_t type, std::string_view body) {
  return quilm::remote::encode_rcon_packet(id, type, body);
}

struct MinecraftRconOptions {
  std::optional<std::string> password;  // none: every authentication passes
  std::string list_answer = "There are 3 of a max of 20 players online: alex, steve, notch";
  std::size_t packet_body_max = 4096;       // a longer answer goes out in several packets
  std::optional<std::string> raw_auth_reply;  // sent as it is in place of the authentication reply
  std::optional<std::string> raw_answer;      // sent as it is in place of the answer packets
  bool answer_other_requests = true;          // false: requests of another type go unanswered
  bool silent_auth = false;
  bool silent_command = false;                // never answers a command or anything after it
};

// Minecraft answers an authentication with one SERVERDATA_AUTH_RESPONSE (type 2) carrying the request
// id, or -1 for a wrong password; a command with SERVERDATA_RESPONSE_VALUE packets (type 0) of at most
// 4096 body bytes; a request of any other type with the text "Unknown request {type in hex}".
class FakeMinecraftRcon {
 public:
  explicit FakeMinecraftRcon(MinecraftRconOptions options = {})
      : options_(std::move(options)),
        acceptor_(loop_.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    loop_.start();
  }
  ~FakeMinecraftRcon() { loop_.stop(); }

  std::uint16_t port() const { return port_; }
  std::vector<RconPacketSeen> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::array<char, 4> size{};
    std::string rest;
  };

  void accept() {
    acceptor_.async_accept([this](std::error_code error, boost::asio::ip::tcp::socket socket) {
      if (error) return;
      read_packet(std::make_shared<Connection>(std::move(socket)));
      accept();
    });
  }

  static std::int32_t i32(const char* p) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return static_cast<std::int32_t>(u);
  }

  void read_packet(std::shared_ptr<Connection> c) {
    boost::asio::async_read(c->socket, boost::asio::buffer(c->size), [this, c](std::error_code error, std::size_t) {
      if (error) return;
      std::int32_t size = i32(c->size.data());
      if (size < 10 || size > 8192) return;
      c->rest.assign(static_cast<std::size_t>(size), '\0');
      boost::asio::async_read(c->socket, boost::asio::buffer(c->rest), [this, c](std::error_code error, std::size_t) {
        if (error) return;
        RconPacketSeen packet{i32(c->rest.data()), i32(c->rest.data() + 4), c->rest.substr(8, c->rest.size() - 10)};
        {
          std::lock_guard lock(mutex_);
          packets_.push_back(packet);
        }
        std::optional<std::string> reply;
        if (packet.type == 3) {
          bool ok = !options_.password || *options_.password == packet.body;
          if (!options_.silent_auth) reply = options_.raw_auth_reply.value_or(rcon_packet(ok ? packet.id : -1, 2, ""));
        } else if (!options_.silent_command) {
          if (packet.type == 2) {
            reply = options_.raw_answer.value_or(answer_packets(packet.id));
          } else if (options_.answer_other_requests) {
            std::ostringstream type;
            type << std::hex << packet.type;
            reply = rcon_packet(packet.id, 0, "Unknown request " + type.str());
          }
        }
        if (reply) {
          auto bytes = std::make_shared<std::string>(std::move(*reply));
          boost::asio::async_write(c->socket, boost::asio::buffer(*bytes), [bytes](std::error_code, std::size_t) {});
        }
        read_packet(c);
      });
    });
  }

  std::string answer_packets(std::int32_t id) const {
    std::string out;
    const std::string_view text = options_.list_answer;
    std::size_t at = 0;
    do {
      const std::string_view piece = text.substr(at, options_.packet_body_max);
      out += rcon_packet(id, 0, piece);
      at += piece.size();
    } while (at < text.size());
    return out;
  }

  MinecraftRconOptions options_;
  FakeLoop loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RconPacketSeen> packets_;
};

}  // namespace quilm::testing
