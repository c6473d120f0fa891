// The headless bridge against local peers that do not play by the rules: slow and idle connections,
// refused requests whose bytes go on, heads that never end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/events.h"
#include "shell/built_context.h"
#include "bridge/headless_server.h"

namespace quilm::bridge {

using shell::built_context;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "secret-token";

// One TCP connection to the bridge, driven byte by byte.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What arrives within `limit`, up to the peer's end (then `closed`).
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received read_until_closed(std::chrono::milliseconds limit) {
    Received out;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads until `text` has arrived (true), the peer ends or `limit` passes.
  bool read_until(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

  // Whether the peer has ended the connection (nothing else arrives on these).
  bool ended_by_peer(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ipc_request(std::string_view body, bool with_token = true) {
  std::string request = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (with_token) request += std::string("Authorization: Bearer ") + kToken + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return request + std::string(body);
}

const std::string kCall = R"({"cmd":"no_such_command"})";
const std::string kCallAnswer = R"({"ok":false,"error":"Command no_such_command not found"})";

class HeadlessGuard : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds head_deadline = kHeadDeadline, std::chrono::milliseconds body_deadline = kBodyDeadline,
             std::chrono::milliseconds write_deadline = kWriteDeadline) {
    HeadlessOptions options{"127.0.0.1", 0, kToken};
    options.head_deadline = head_deadline;
    options.body_deadline = body_deadline;
    options.write_deadline = write_deadline;
    server_ = std::make_unique<HeadlessServer>(built_context(), options, app::invoke_handler);
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    core::set_event_sink(nullptr);
    server_.reset();
  }

  // One call on a connection of its own; its answer, or the transport's failure.
  std::string call_once() {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_tcp_nodelay(true);
    client.set_read_timeout(5, 0);
    auto res = client.Post("/ipc", {{"Authorization", std::string("Bearer ") + kToken}}, kCall, "application/json");
    if (!res) return "failed: " + httplib::to_string(res.error());
    return res->body;
  }

  std::unique_ptr<HeadlessServer> server_;
};

// A refused request closes its connection: whatever follows it on that connection (the rest of a refused
// body, a request behind it) is never read as a request, and nothing is run.
TEST_F(HeadlessGuard, RefusedRequestsCloseTheirConnection) {
  start();
  const std::string next = ipc_request(kCall);
  const struct {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"body over the cap, by its length",
       "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\nContent-Length: " +
           std::to_string(kMaxRequestBody + 1) + "\r\n\r\n" + next,
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"body over the cap, chunked",
       "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", kMaxRequestBody + 1) + next,
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"no token", ipc_request(next, false), "HTTP/1.1 401 Unauthorized\r\n"},
      {"a wrong token", "POST /shell HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-tokeX\r\nContent-Length: " +
                            std::to_string(next.size()) + "\r\n\r\n" + next,
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"a malformed head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon here\r\n\r\n" + next, "HTTP/1.1 400 Bad Request\r\n"},
      {"a length and chunks at once",
       "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a body on a page request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a target over the limit", "GET /" + std::string(kMaxRequestTarget, 'a') + " HTTP/1.1\r\n\r\n" + next,
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"a head over the limit", "GET / HTTP/1.1\r\nX-Padding: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n" + next,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.bytes);
    const auto received = connection.read_until_closed(5s);
    EXPECT_TRUE(received.closed);
    EXPECT_TRUE(received.bytes.starts_with(c.status_line)) << received.bytes.substr(0, 200);
    EXPECT_TRUE(received.bytes.find("Connection: close\r\n") != std::string::npos) << received.bytes.substr(0, 200);
    EXPECT_EQ(count_of(received.bytes, "HTTP/1.1 "), 1u) << received.bytes.substr(0, 400);
  }
  EXPECT_EQ(call_once(), kCallAnswer);
}

// What HTTP/1.1 tells a server to refuse is refused, and its connection closes: bare line feeds (also
// where they would hide a length or a request behind the one the bridge sees), a missing or doubled Host,
// malformed chunk extensions and trailers, framing HTTP/1.0 cannot have or nobody can decode. A body that
// stalls and a reader that stops reading are cut off. What passes is answered, kept alive only where
// the request allows it.
TEST_F(HeadlessGuard, RequestsHttpSaysToRefuseAreRefused) {
  constexpr auto kDeadline = 300ms;
  start(kHeadDeadline, kDeadline, kDeadline);
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string chunked = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string call_chunk = fmt::format("{:x}\r\n{}\r\n", kCall.size(), kCall);
  const std::string length = "Content-Length: " + std::to_string(kCall.size()) + "\r\n";
  const auto stop_reading = [] {
    // Events of 256 KiB, far more than the stream may hold and the sockets take.
    const std::string payload = "\"" + std::string(256 * 1024, 'e') + "\"";
    for (int i = 0; i < 128; ++i) core::emit_event("server-log-mc", payload);
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* status_line;  // "": none comes
    bool closes;
    std::function<void()> then;
  } cases[] = {
      {"bare line feeds", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a bare line feed hiding a length", "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "X-A: 1\n" + length + "\r\n" + kCall,
       "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a bare line feed ending the chunks, a request behind it", chunked + call_chunk + "0\r\n\n" + ipc_request(kCall),
       "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"HTTP/1.1 without Host", "POST /ipc HTTP/1.1\r\n" + auth + length + "\r\n" + kCall, "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a Host that is no host", "GET / HTTP/1.1\r\nHost: 127.0.0.1/x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a chunk extension without a name", chunked + fmt::format("{:x};\r\n{}\r\n0\r\n\r\n", kCall.size(), kCall),
       "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a chunk extension with a space in its name", chunked + fmt::format("{:x};a b\r\n{}\r\n0\r\n\r\n", kCall.size(), kCall),
       "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a trailer without a colon", chunked + call_chunk + "0\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a length in a trailer", chunked + call_chunk + "0\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"HTTP/1.0 with Transfer-Encoding", "POST /ipc HTTP/1.0\r\n" + auth + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                              call_chunk + "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a coding other than chunked", "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Transfer-Encoding: gzip\r\n\r\n" + kCall,
       "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"chunked twice", "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Transfer-Encoding: chunked, chunked\r\n\r\n" + call_chunk + "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", true, {}},
      {"a body that stalls", "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + length + "\r\n" + kCall.substr(0, 5), "", true, {}},
      {"a reader that stops", "GET /events?token=secret-token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", true,
       stop_reading},
      {"HTTP/1.0 closes after its answer", "POST /ipc HTTP/1.0\r\n" + auth + length + "\r\n" + kCall, "HTTP/1.1 200 OK\r\n", true, {}},
      {"HTTP/1.0 asking to be kept alive", "POST /ipc HTTP/1.0\r\n" + auth + "Connection: keep-alive\r\n" + length + "\r\n" + kCall,
       "HTTP/1.1 200 OK\r\n", false, {}},
      {"empty lines before the request line", "\r\n\r\n" + ipc_request(kCall), "HTTP/1.1 200 OK\r\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.bytes);
    if (c.then) {
      ASSERT_TRUE(connection.read_until("\r\n\r\n", 5s));
      c.then();
    }
    const auto received = c.closes ? connection.read_until_closed(10s) : connection.read_until_closed(500ms);
    const std::string got = connection.received() + received.bytes;
    EXPECT_EQ(received.closed, c.closes) << got.substr(0, 300);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 300);
    if (std::string_view(c.status_line).empty()) {
      EXPECT_EQ(got, "");
    }
    EXPECT_LE(count_of(got, "HTTP/1.1 "), 1u) << got.substr(0, 600);
    if (!c.closes) {
      EXPECT_NE(got.find(kCallAnswer), std::string::npos) << got.substr(0, 300);
    }
  }
  EXPECT_EQ(call_once(), kCallAnswer);
}

// Requests that pass go on on their connection: in order, with a chunked body, after "100 Continue".
TEST_F(HeadlessGuard, AcceptedRequestsKeepTheirConnection) {
  start();
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.connected());
  const auto answered = [&](std::size_t n) {
    for (auto deadline = Clock::now() + 5s; count_of(connection.received(), kCallAnswer) < n && Clock::now() < deadline;)
      connection.read_until(kCallAnswer + std::string(n, '!'), 50ms);  // reads what comes
    return count_of(connection.received(), kCallAnswer) == n;
  };
  // Two requests in one write are answered one after the other.
  connection.send(ipc_request(kCall) + ipc_request(R"({"cmd":"no_such_command","args":null})"));
  EXPECT_TRUE(answered(2)) << connection.received();
  // A chunked body, with a chunk extension and a trailer.
  connection.send(std::string("POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n") +
                  "5;note=x\r\n" + kCall.substr(0, 5) + "\r\n" + fmt::format("{:x}\r\n", kCall.size() - 5) +
                  kCall.substr(5) + "\r\n0\r\nX-Trailer: 1\r\n\r\n");
  EXPECT_TRUE(answered(3)) << connection.received();
  // A client that waits for the go-ahead before it sends its body.
  connection.send("POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(kCall.size()) + "\r\n\r\n");
  ASSERT_TRUE(connection.read_until("HTTP/1.1 100 Continue\r\n\r\n", 5s)) << connection.received();
  connection.send(kCall);
  EXPECT_TRUE(answered(4)) << connection.received();
  EXPECT_EQ(count_of(connection.received(), "Connection: close"), 0u);
  EXPECT_FALSE(connection.ended_by_peer());
}

// A connection that has not sent a whole head in time is closed, whether it sends nothing, trickles
// bytes or stays idle after its last reply.
TEST_F(HeadlessGuard, HeadsHaveADeadline) {
  constexpr auto kDeadline = 300ms;
  start(kDeadline);
  RawConnection idle(server_->port());
  RawConnection trickling(server_->port());
  RawConnection served(server_->port());
  ASSERT_TRUE(idle.connected() && trickling.connected() && served.connected());
  const auto opened = Clock::now();
  served.send(ipc_request(kCall));
  ASSERT_TRUE(served.read_until(kCallAnswer, 5s));
  // 20 bytes at most before the deadline: the head never ends.
  const std::string head = "GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaa";
  std::size_t sent = 0;
  while (!trickling.ended_by_peer(25ms) && Clock::now() - opened < 5s && sent < head.size())
    trickling.send(head.substr(sent++, 1));
  EXPECT_TRUE(trickling.ended_by_peer(5s));
  EXPECT_TRUE(idle.ended_by_peer(5s));
  EXPECT_TRUE(served.ended_by_peer(5s));
  EXPECT_GE(Clock::now() - opened, kDeadline);
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(call_once(), kCallAnswer);
}

// Connections that have not shown the token are limited: when one more comes, the one open longest goes.
// One that shows it no longer counts.
TEST_F(HeadlessGuard, UnsignedConnectionsAreLimitedAndTheOldestGoes) {
  start();
  RawConnection signed_in(server_->port());
  ASSERT_TRUE(signed_in.connected());
  signed_in.send(ipc_request(kCall));
  ASSERT_TRUE(signed_in.read_until(kCallAnswer, 5s));
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (std::size_t i = 0; i < kMaxUnsignedConnections; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server_->port()));
    waiting.back()->send("GET / HTTP/1.1\r\n");  // half a head
  }
  RawConnection page(server_->port());  // one more: the first half head goes
  EXPECT_TRUE(waiting[0]->ended_by_peer(5s));
  page.send("GET /preflash.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.read_until("HTTP/1.1 200 OK", 5s));
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i]->ended_by_peer()) << i;
  EXPECT_FALSE(signed_in.ended_by_peer());
  signed_in.send(ipc_request(kCall));
  EXPECT_TRUE(signed_in.read_until(kCallAnswer + std::string("HTTP/1.1"), 5s));
}

// 300 connections without the token, trickling heads or idle with half a head, opened while a signed-in
// client calls: every call is answered within a second, on a kept-alive connection and on new ones.
TEST_F(HeadlessGuard, SlowAndIdleConnectionsDoNotHoldTheCalls) {
  start();
  std::mutex mutex;
  std::vector<std::unique_ptr<RawConnection>> trickling, idle;
  std::atomic<bool> done = false;
  std::thread trickler([&] {
    const std::string head = "POST /ipc HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    for (std::size_t at = 0; !done; at = (at + 1) % head.size()) {
      {
        std::lock_guard lock(mutex);
        for (auto& c : trickling) c->send(head.substr(at, 1));
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  auto open_attackers = [&](std::size_t n) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < n; ++i) {
      auto c = std::make_unique<RawConnection>(server_->port());
      ASSERT_TRUE(c->connected());
      if ((trickling.size() + idle.size()) % 2 == 0) {
        trickling.push_back(std::move(c));
      } else {
        c->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        idle.push_back(std::move(c));
      }
    }
  };
  open_attackers(150);

  httplib::Client page("127.0.0.1", server_->port());
  page.set_keep_alive(true);
  page.set_tcp_nodelay(true);  // as browsers send
  page.set_read_timeout(5, 0);
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) open_attackers(3);
    const auto asked = Clock::now();
    std::string answer;
    if (i % 2 == 0) {
      auto res = page.Post("/ipc", {{"Authorization", std::string("Bearer ") + kToken}}, kCall, "application/json");
      answer = res ? res->body : "failed: " + httplib::to_string(res.error());
    } else {
      answer = call_once();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    slowest = std::max(slowest, took);
    EXPECT_EQ(answer, kCallAnswer) << "call " << i;
    EXPECT_LE(took, 1s) << "call " << i;
  }
  done = true;
  trickler.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(trickling.size() + idle.size(), 300u);
  std::size_t still_open = 0;
  for (const auto* group : {&trickling, &idle}) {
    for (const auto& c : *group) still_open += c->ended_by_peer() ? 0 : 1;
  }
  EXPECT_LE(still_open, kMaxUnsignedConnections);
  std::cout << "slowest of 100 calls beside 300 slow connections: " << slowest.count() << " ms\n";
}

}  // namespace
}  // namespace quilm::bridge
