#pragma once
// Loopback HTTP(S) peers for tests: a cpp-httplib server on 127.0.0.1 and a port of its own, with a
// certificate issued at test time by a test CA (generated once per process with the OpenSSL API).
//
//   quilm::testing::HttpsServer server({"api.example.com"});   // extra DNS names for its certificate
//   server->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
//   server.start();
//   server.trust();                    // the HTTP layer trusts the test CA (process-wide)
//   server.route("api.example.com");   // requests to that host, any port, reach this server
//
// trust() and route() use the test seams of tools/seams/, which the installed quilm does not link.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.h"

// Handlers are registered with cpp-httplib's own types: a test that does so includes <httplib.h>.
namespace httplib {
class Server;
}

namespace quilm::testing {

// The PEM of the test CA's certificate.
const std::string& test_ca_pem();

// A certificate and key issued by the test CA for `dns_names` (plus localhost and 127.0.0.1), as PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate issue_test_certificate(const std::vector<std::string>& dns_names);

class HttpsServer {
 public:
  // An HTTPS server whose certificate also names `dns_names`.
  explicit HttpsServer(std::vector<std::string> dns_names = {});
  // A plain-HTTP server.
  static std::unique_ptr<HttpsServer> plain_http();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server* operator->() { return server_.get(); }
  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1 on a free port and serves on a thread of its own; returns once it accepts.
  void start();
  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "https://127.0.0.1:PORT" (or http) followed by `path`.
  std::string url(std::string_view path = "") const;

  // Makes every client of the HTTP layer trust the test CA.
  static void trust();
  // Requests to `host` (any port) connect to this server instead; undone when the server goes.
  void route(const std::string& host);

  // For handlers that stall: waits until the server is being stopped or `limit` has passed.
  // True when the server is stopping.
  bool wait_for_stop(std::chrono::milliseconds limit);

 private:
  struct PlainTag {};
  explicit HttpsServer(PlainTag);

  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> routes_;
  std::shared_ptr<std::promise<void>> stopping_;
  std::shared_future<void> stopping_future_;
};

// A port of 127.0.0.1 that nothing listens on, TCP or UDP (bound, noted and closed again).
std::uint16_t closed_port();

// A TCP port on 127.0.0.1 where connecting hangs: its one-slot backlog is filled and nothing accepts,
// so further handshakes are never answered.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// Runs `task` on the runtime and waits for its result (at most `limit`; a hang aborts the test run).
template <typename T>
T block_on(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    std::promise<void> done;
  };
  auto state = std::make_shared<State>();
  auto future = state->done.get_future();
  boost::asio::co_spawn(
      core::new_strand(),
      [state, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        try {
          state->value.emplace(co_await std::move(task));
        } catch (...) {
          state->error = std::current_exception();
        }
        state->done.set_value();
      },
      boost::asio::detached);
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "block_on: the task did not finish in time\n");
    std::abort();
  }
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

}  // namespace quilm::testing
