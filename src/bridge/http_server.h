#pragma once
// The headless bridge's HTTP/1.1 server, on Boost.Beast: one I/O thread of its own serves every connection,
// and no connection holds a thread while it waits. Every local account can reach a loopback port, so:
//
// - a request head must be whole within `head_deadline` of the connection starting to wait for it (after
//   accepting, and after each reply), its body within `body_deadline` of the head, each write within
//   `write_deadline`; else the connection is closed;
// - connections that have not yet sent a head the bridge accepts as signed in (`HeadVerdict::signed_in`)
//   are at most `max_unsigned` at a time: when one more comes, the one among the others that has sent the
//   least of a head is closed (a whole head, read or waiting to be read, counts above any part of one, then
//   more bytes above fewer; the one open longest among equals). A connection that shows the token in its
//   first head never counts;
// - the head is judged (`admit`) before any body is read; a refusal is answered and closes the
//   connection, its body unread;
// - a body over `max_body` is answered 413 and closes the connection, unread; a head that HTTP/1.1 says to
//   refuse (request_rules.h) 400, a request target over `max_target` 414, a head over `max_head` 431, each
//   closing it;
// - an open-ended stream holds at most `max_stream_queue` bytes not yet written: past that it is closed,
//   and what it held goes with it.
//
// Replies go out without delay (TCP_NODELAY); connections are kept alive for up to `keep_alive_requests`
// requests. A request's handler answers it once, from any thread, with a reply or an open-ended stream
// (Server-Sent Events).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"

namespace quilm::bridge {

struct HttpHead {
  std::string method;
  std::string path;   // the target before "?", percent-decoded
  std::string query;  // after "?", as sent
  base::http::Headers headers;
  bool has_body = false;  // a length above 0 or a chunked body

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The first value of `name` in the query, form-decoded ("+" is a space).
  std::optional<std::string> query_value(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string content_type;  // none when empty
  base::http::Headers headers;
  std::string body;
};

// The verdict on a request head, before its body is read.
struct HeadVerdict {
  bool signed_in = false;            // the head carries the token: the connection no longer counts as unsigned
  std::optional<HttpReply> refusal;  // answered at once; the connection then closes, the body unread
};

// An open-ended reply: each piece goes out as it is sent, in order, and `idle_text` after every quiet
// `idle_interval`. Closed when the peer goes, when it falls too far behind, or when the server stops.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // False once the stream is closed; a piece that would take the bytes not yet written past the
  // server's `max_stream_queue` closes it. Any thread.
  virtual bool send(std::string piece) = 0;
};

// Answers one request exactly once, from any thread; a responder dropped unanswered answers 500.
class HttpResponder {
 public:
  virtual ~HttpResponder() = default;
  virtual void reply(HttpReply reply) = 0;
  virtual std::shared_ptr<HttpStream> open_stream(HttpReply head, std::string idle_text,
                                                  std::chrono::milliseconds idle_interval) = 0;
};

struct HttpServerOptions {
  std::size_t max_body = std::size_t{1} << 20;
  std::size_t max_target = 8192;
  std::size_t max_head = 64 * 1024;
  std::chrono::milliseconds head_deadline{10000};
  std::chrono::milliseconds body_deadline{10000};
  std::chrono::milliseconds write_deadline{10000};
  std::size_t max_unsigned = 8;
  std::size_t keep_alive_requests = 10000;
  std::size_t max_stream_queue = std::size_t{8} << 20;
};

struct HttpHandlers {
  // Runs on the I/O thread: keep it short.
  std::function<HeadVerdict(const HttpHead&)> admit;
  // The admitted request with its body (empty without one). Runs on the I/O thread; work that takes
  // longer goes elsewhere and answers through the responder.
  std::function<void(HttpHead head, std::string body, std::shared_ptr<HttpResponder> responder)> handle;
  // The reply to a request the server refuses by itself (400, 413, 414, 431); the status is set by the
  // server.
  std::function<HttpReply(int status)> refused;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandlers handlers);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (0: a free port) and serves on a thread of its own; false when it cannot bind.
  bool start(const std::string& host, int port);
  // Stops serving and joins the thread; replies still to come are dropped. The connections close when
  // the server goes.
  void stop();
  int port() const;

  struct State;  // shared with the connections, which outlive no server that runs them

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quilm::bridge
