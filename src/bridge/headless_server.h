#pragma once
// The headless bridge's routes: the configuration, asset table and a command table behind a loopback HTTP server,
// for tests and development (quilm-headless). Shell operations are recorded instead of performed.
//
//   POST /ipc     Bearer TOKEN, {"cmd":NAME,"args":{…}} → {"ok":true,"value":…} | {"ok":false,"error":"…"}
//                 (a body that cannot be read, nests too deep or is over kMaxRequestBody: an error answer)
//   GET  /events  Bearer TOKEN or ?token=: Server-Sent Events, data: {"event":…,"payload":…}
//   POST /shell   Bearer TOKEN, {"op":…,"args":…}; GET /shell-log: the recorded operations in order
//                 (the updater's operations run for real against the configured feed)
//   GET  /…       the embedded UI with its security policy
//
// Every local account can reach the port, so the token is checked on the request head, before any body
// is read, and a request without it cannot hold the bridge: heads have kHeadDeadline, bodies
// kBodyDeadline, writes kWriteDeadline; connections that have not shown the token are at most
// kMaxUnsignedConnections (http_server.h says which goes), and a refused request (400, 401, 413, 414,
// 431) closes its connection. An event stream whose reader falls kEventQueueLimit behind is closed; the
// page's event source connects again and the page reads the state afresh.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_context.h"
#include "shell/operations.h"

namespace quilm::bridge {

// The largest request body: the largest argument a command takes, a configuration text of 64 KiB (and a
// little over, which the command itself refuses), fits even when every byte is written as a \u escape.
inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;

// Requests one kept-alive connection serves before the server closes it: the page calls commands for as
// long as it is open, and each new connection costs a handshake.
inline constexpr std::size_t kKeepAliveRequests = 10000;

// A request target and a request head longer than these are refused (414, 431).
inline constexpr std::size_t kMaxRequestTarget = 8192;
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

// The time a connection has to send a whole request head (after connecting, and after each reply), the
// body after its head, and the time each write to it may take.
inline constexpr std::chrono::milliseconds kHeadDeadline{10000};
inline constexpr std::chrono::milliseconds kBodyDeadline{10000};
inline constexpr std::chrono::milliseconds kWriteDeadline{10000};

// Connections that have not shown the token at a time: a browser opens at most six to one host.
inline constexpr std::size_t kMaxUnsignedConnections = 8;

// A quiet event stream gets a comment this often, so that the peer sees it is alive.
inline constexpr std::chrono::milliseconds kEventKeepAlive{10000};

// The bytes of events an event stream may hold that its reader has not yet taken.
inline constexpr std::size_t kEventQueueLimit = std::size_t{8} << 20;

struct HeadlessOptions {
  std::string host = "127.0.0.1";
  int port = 0;       // 0: a free port
  std::string token;  // empty: a random one
  // The self-updater: another feed, another key (the Base64 of a minisign key file), the file an install
  // replaces (none: installs are verified and recorded in /shell-log, nothing is replaced).
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_pubkey;
  std::filesystem::path update_target;
  // Tests use shorter ones.
  std::chrono::milliseconds head_deadline = kHeadDeadline;
  std::chrono::milliseconds body_deadline = kBodyDeadline;
  std::chrono::milliseconds write_deadline = kWriteDeadline;
};

class HeadlessServer {
 public:
  // Commands go to `handler` one at a time on a thread of the server's own; requests are served on
  // another, which no command holds.
  HeadlessServer(const shell::AppContext& context, HeadlessOptions options, shell::InvokeHandler handler);
  ~HeadlessServer();
  HeadlessServer(const HeadlessServer&) = delete;
  HeadlessServer& operator=(const HeadlessServer&) = delete;

  // Binds and starts serving on a thread of its own; false when the address cannot be bound.
  bool start();
  void stop();

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::string& token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool started_ = false;
};

}  // namespace quilm::bridge
