#pragma once
// Loopback fakes of the game consoles, each serving on threads of its own, on a free port of
// 127.0.0.1. They record what they received and answer as the public protocol descriptions say.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/https_server.h"

namespace quilm::testing {

// Runs an io_context on a thread until destroyed.
class LoopbackThread {
 public:
  LoopbackThread();
  ~LoopbackThread();
  LoopbackThread(const LoopbackThread&) = delete;
  LoopbackThread& operator=(const LoopbackThread&) = delete;
  boost::asio::io_context& io() { return io_; }
  void start();

 private:
  boost::asio::io_context io_;
  std::thread thread_;
};

struct RconPacket {
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::string body;
};

// A Source RCON server (Valve's description): an authentication request gets an empty
// SERVERDATA_RESPONSE_VALUE and then SERVERDATA_AUTH_RESPONSE carrying the request id, or -1 for a
// wrong password; a command gets its answer in SERVERDATA_RESPONSE_VALUE packets of at most 4096 body
// bytes; an empty SERVERDATA_RESPONSE_VALUE is mirrored, followed by one whose body is 00 01 00 00.
// Minecraft instead answers the authentication with the one SERVERDATA_AUTH_RESPONSE and any other
// request type with a text of its own ("Unknown request 0").
enum class MarkerReply { source, minecraft, none };

struct SourceRconOptions {
  std::optional<std::string> password;  // none: commands are answered without authentication
  bool split_auth_reply = true;         // the two authentication packets in separate writes, apart in time
  bool empty_packet_before_auth = true; // false: the one SERVERDATA_AUTH_RESPONSE, as Minecraft sends
  // Body of the answer to a command.
  std::function<std::string(const std::string& command)> answer = [](const std::string& c) { return "ran " + c; };
  std::size_t packet_body_max = 4096;       // a longer answer goes out in several packets
  std::chrono::milliseconds packet_gap{0};  // between the packets of one answer
  MarkerReply marker = MarkerReply::source;
  std::optional<std::string> after_marker;  // sent 50 ms after the marker's reply
  std::optional<std::string> raw_auth_reply;  // sent as it is in place of the two packets
  std::optional<std::string> raw_answer;      // sent as it is in place of the answer packets
  bool silent_auth = false;                   // never answers the authentication
  bool silent_command = false;                // never answers a command
};

class FakeSourceRconServer {
 public:
  explicit FakeSourceRconServer(SourceRconOptions options = {});
  ~FakeSourceRconServer();
  std::uint16_t port() const { return port_; }
  std::vector<RconPacket> packets() const;  // every packet received, in order
  int connections() const;

 public:
  struct State;  // shared with the server's coroutines

 private:
  std::shared_ptr<State> state_;
  LoopbackThread loop_;
  std::uint16_t port_ = 0;
};

// The FiveM out-of-band console: "\xFF\xFF\xFF\xFFrcon {password} {command}" in, the reply datagrams out.
struct FivemOptions {
  std::optional<std::string> reply = std::string("\xFF\xFF\xFF\xFFprint ok\n");  // none: silent
  std::vector<std::string> more;            // further datagrams of the same reply
  std::chrono::milliseconds gap{0};         // between the datagrams
  std::size_t endless_bytes = 0;            // then datagrams of this many bytes, one each `gap`, until destroyed
};

class FakeFivemServer {
 public:
  explicit FakeFivemServer(FivemOptions options = {});
  ~FakeFivemServer();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> datagrams() const;

 public:
  struct State;  // shared with the server's coroutines

 private:
  std::shared_ptr<State> state_;
  LoopbackThread loop_;
  std::uint16_t port_ = 0;
};

// A 7 Days to Die style telnet console: a greeting and a password prompt, then one answer per command
// line; it never closes the connection unless told to.
struct TelnetOptions {
  std::optional<std::string> password = std::string("letmein");
  std::function<std::string(const std::string& line)> answer = [](const std::string& l) {
    return "Executing command '" + l + "'\r\nDone.\r\n";
  };
  bool close_after_answer = false;
  std::size_t flood_bytes = 0;  // after a command, send this many bytes in pieces instead of the answer
  // After the answer, one '.' each `trickle` until the connection closes (0: none).
  std::chrono::milliseconds trickle{0};
  // Output of the server and of other clients: sent with the login, before any command...
  std::string backlog;
  // ...and from then on `chatter(n)` (the n-th line, its CR LF included) each `chatter_gap` until the
  // connection closes; an answer goes out between two of them.
  std::function<std::string(int n)> chatter;
  std::chrono::milliseconds chatter_gap{20};
};

class FakeTelnetServer {
 public:
  explicit FakeTelnetServer(TelnetOptions options = {});
  ~FakeTelnetServer();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> lines() const;  // lines received, without their CR LF

 public:
  struct State;  // shared with the server's coroutines

 private:
  std::shared_ptr<State> state_;
  LoopbackThread loop_;
  std::uint16_t port_ = 0;
};

// An HTTP JSON console: POST / with {"command": …}, answered with a set status and body.
struct RestRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  std::optional<std::string> authorization;
};

struct RestOptions {
  int status = 200;
  std::chrono::milliseconds trickle{0};  // the body a byte at a time, this far apart
  std::function<std::string(const RestRequest&)> body = [](const RestRequest& r) { return "did " + r.body; };
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};  // before answering
};

class FakeRestConsole {
 public:
  explicit FakeRestConsole(RestOptions options = {});
  ~FakeRestConsole();
  std::uint16_t port() const { return port_; }
  std::vector<RestRequest> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace quilm::testing
