/*
 * Serves HTTP/1.x requests and long-lived streams with Boost.Beast, one coroutine per connection
 * on a single I/O thread. HttpServer owns a State, whose accept loop makes a Connection for each
 * socket and lists it as unsigned until the admit handler signs it in. A request passes the head
 * checks, admission and the body checks before its body is read, then goes to the handle callback
 * with a Responder. Answers and stream pieces may come from other threads and are posted to the
 * I/O context, so connections need no lock. The callbacks run on the I/O thread, so a slow one
 * delays every connection.
 */
#include "bridge/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/url.h"
#include "bridge/request_rules.h"
#include "core/panic.h"

namespace quilm::bridge {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// After a refusal the peer's remaining bytes are read and dropped for a while, so that closing does not
// reset the connection before the peer has read the answer.
constexpr auto kLingerTime = 1s;
// Whichever of the two limits is met first ends the lingering, so a peer that sends quickly is
// dropped after about 4 MiB even when time is left.
constexpr std::size_t kLingerBytes = 4 << 20;
// How far into the bytes a connection has sent (read or waiting) the admission looks for a head's end.
constexpr std::size_t kPeekLimit = 16 * 1024;

// Pluses become spaces before the escapes are decoded; in the other order an escaped plus would
// turn into a space as well. "a+b%2Bc" gives "a b+c".
std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  std::ranges::replace(plus_as_space, '+', ' ');
  return base::percent_decode(plus_as_space);
}

// The view points into the buffer and holds only until the buffer is next consumed or read into.
std::string_view text_of(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Errors land in `ec` instead of being thrown. `ec` must outlive the awaited operation, and an
// exception that leaves a coroutine here ends in a panic.
auto redirected(boost::system::error_code& ec) { return boost::asio::redirect_error(boost::asio::use_awaitable, ec); }

class Connection;

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  return base::http::find_header(headers, name);
}

// The first matching name wins, and names are decoded before they are compared. In "a&b=1", "a"
// gives an empty string, "b" gives "1" and "c" gives nullopt.
std::optional<std::string> HttpHead::query_value(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Held by a shared_ptr so that responders and streams can keep weak references and find out that
// the server has gone. The order of members matters: `limits` is built from `options`, and
// `acceptor` needs `io` constructed before it and destroyed after it.
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  HttpServerOptions options;
  HttpHandlers handlers;
  RequestLimits limits;
  boost::asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Connections that have not shown the token, the one open longest first.
  std::list<std::weak_ptr<Connection>> unsigned_connections;

  State(HttpServerOptions o, HttpHandlers h)
      : options(std::move(o)),
        handlers(std::move(h)),
        limits{.max_head = options.max_head, .max_target = options.max_target, .max_body = options.max_body} {}

  // Outside the accept coroutine: g++ 12 mishandles a coroutine's by-value argument made inside another.
  void serve(tcp::socket socket);
  void enlist(const std::shared_ptr<Connection>& connection);
  // The connection has shown the token, or has ended.
  void forget(Connection& connection);
  boost::asio::awaitable<void> accept_loop();
};

namespace {

using State = HttpServer::State;
using UnsignedList = std::list<std::weak_ptr<Connection>>;

// How much of a head an unsigned connection has sent: a whole head ranks above any part of one, then
// more bytes above fewer.
struct HeadProgress {
  // The defaulted comparison goes by declaration order, so `whole` must stay first: a whole head
  // of 80 bytes ranks above 5000 bytes of an unfinished one.
  bool whole = false;
  std::size_t bytes = 0;
  auto operator<=>(const HeadProgress&) const = default;
};

// One accepted socket and the coroutine that serves it. `signal_` works as a condition variable:
// whoever has news stores it first and then cancels the timer, and the waiting coroutine checks
// the stored state again after each wake.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The buffer may grow kPeekLimit beyond the largest head, so a head of exactly the permitted
  // size does not fill it.
  Connection(State& state, tcp::socket socket)
      : state_(state),
        socket_(std::move(socket)),
        buffer_(state.options.max_head + kPeekLimit),
        deadline_(state.io),
        signal_(state.io) {}

  // `self` keeps the connection for as long as it is served.
  static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self) { co_await self->serve(); }
  // Closing the socket ends pending reads and writes with an error, and cancelling `signal_` wakes
  // a coroutine that waits for an answer, which then finds the socket closed and leaves. Calling
  // it again does no harm.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    signal_.cancel();
  }

  // List iterators stay valid while other entries are erased, so a connection can be taken off the
  // list without a search. Empty once it has signed in, been closed to make room, or ended.
  std::optional<UnsignedList::iterator> listed;  // its place among the unsigned connections

  HeadProgress head_progress() {
    // A connection whose request is being handled ranks above those still sending a head, so it is
    // the last to be closed for a newcomer.
    if (in_request_) return {.whole = true, .bytes = std::numeric_limits<std::size_t>::max()};
    std::string seen(text_of(buffer_));
    boost::system::error_code ec;
    const std::size_t waiting = socket_.available(ec);
    // The buffered and the waiting bytes are searched as one text, since the blank line may be
    // split between them. MSG_PEEK leaves the bytes for the parser, and MSG_DONTWAIT keeps the I/O
    // thread from blocking.
    if (waiting > 0 && seen.size() < kPeekLimit) {
      std::array<char, kPeekLimit> peeked;
      const ssize_t n = ::recv(socket_.native_handle(), peeked.data(), std::min(waiting, kPeekLimit - seen.size()),
                               MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) seen.append(peeked.data(), static_cast<std::size_t>(n));
    }
    // The count takes in all waiting bytes, not just the peeked ones: with 1000 buffered and 50000
    // waiting, 15384 are peeked but `bytes` is 51000.
    return {.whole = seen.find("\r\n\r\n") != std::string::npos, .bytes = buffer_.size() + waiting};
  }

  // From a responder or a stream, on the I/O thread.
  void deliver(HttpReply reply) {
    // Stored before the wake. If the coroutine is not waiting yet, the cancel does nothing, but
    // its loop sees `reply_` before it would sleep.
    reply_ = std::move(reply);
    signal_.cancel();
  }
  void deliver_stream(HttpReply head, std::string idle_text, std::chrono::milliseconds idle_interval,
                      std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<std::atomic<std::size_t>> queued) {
    stream_ = StreamPlan{std::move(head), std::move(idle_text), idle_interval, std::move(closed), std::move(queued)};
    signal_.cancel();
  }
  void stream_piece(std::string piece) {
    // Counts only pieces that came through Stream::send, so that the amount later taken off
    // `queued` matches what send added.
    out_counted_ += piece.size();
    out_.push_back(std::move(piece));
    signal_.cancel();
  }

 private:
  // What an open stream needs from its producer. The two atomics are shared with the Stream
  // object, which other threads use.
  struct StreamPlan {
    HttpReply head;
    std::string idle_text;
    std::chrono::milliseconds idle_interval;
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<std::atomic<std::size_t>> queued;  // bytes sent to the stream and not yet written
  };

  // Closes the socket when `limit` passes before the next arm_deadline or disarm_deadline.
  void arm_deadline(std::chrono::milliseconds limit) {
    // A timer that has already expired may have its handler queued, and cancelling cannot take
    // that back. The generation makes such a handler harmless: armed as 7 and disarmed to 8, the
    // late handler still carries 7 and returns.
    const std::uint64_t armed = ++deadline_generation_;
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this(), armed](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->deadline_generation_ != armed) return;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }
  void disarm_deadline() {
    ++deadline_generation_;
    deadline_.cancel();
  }

  // Writes `message` within the write deadline (a Beast message, serializer or buffer sequence).
  template <typename Write>
  boost::asio::awaitable<bool> write_within(Write write) {
    // One deadline covers the whole write. When it passes, the socket is closed, the pending write
    // ends with an error, and the caller gets false.
    boost::system::error_code ec;
    arm_deadline(state_.options.write_deadline);
    co_await write(redirected(ec));
    disarm_deadline();
    co_return !ec;
  }

  boost::asio::awaitable<bool> write_reply(HttpReply& reply, bool keep_alive, bool http10) {
    http::response<http::string_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(reply.status));
    if (!reply.content_type.empty()) message.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) message.insert(name, value);
    message.body() = std::move(reply.body);
    message.keep_alive(keep_alive);
    // The message is marked HTTP/1.1, where keeping the connection is the default and needs no
    // header; an HTTP/1.0 peer assumes a close unless it is told otherwise.
    if (keep_alive && http10) message.set(http::field::connection, "keep-alive");
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    message.prepare_payload();
    co_return co_await write_within([&](auto token) { return http::async_write(socket_, message, token); });
  }

  // Answers with the refusal, then closes without reading the rest of the request.
  boost::asio::awaitable<void> refuse() {
    HttpReply reply = std::move(*refusal_);
    refusal_.reset();
    if (co_await write_reply(reply, false, false)) co_await linger_close();
  }

  boost::asio::awaitable<void> linger_close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // Armed once for the whole drain and not after each read, so a peer that trickles bytes cannot
    // extend it. The caller's close() cancels what remains.
    arm_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    std::array<char, 16 * 1024> dropped_bytes;
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      const std::size_t n = co_await socket_.async_read_some(boost::asio::buffer(dropped_bytes), redirected(ec));
      if (ec || n == 0) break;
      dropped += n;
    }
  }

  HttpReply refusal(int status) const {
    HttpReply reply = state_.handlers.refused ? state_.handlers.refused(status) : HttpReply{};
    // Set after the callback has run, so the status sent is the one decided here whatever the
    // callback filled in.
    reply.status = status;
    return reply;
  }

  // Empty lines before a request line are skipped; true when some were.
  bool skip_empty_lines() {
    // "\r\n\r\nGET" skips 4 bytes. They are consumed after the loop because `text` is a view of
    // the same buffer.
    std::size_t skipped = 0;
    for (std::string_view text = text_of(buffer_); text.substr(skipped).starts_with("\r\n");) skipped += 2;
    buffer_.consume(skipped);
    return skipped > 0;
  }

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> serve_stream(bool http10);
  void watch_peer();

  State& state_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer deadline_;  // closes the socket when it fires
  std::uint64_t deadline_generation_ = 0;
  boost::asio::steady_timer signal_;  // woken when an answer or a stream piece arrives
  bool in_request_ = false;           // a whole head has been read and its request is not yet answered
  std::optional<HttpReply> reply_;
  std::optional<HttpReply> refusal_;
  std::optional<StreamPlan> stream_;
  std::deque<std::string> out_;
  std::size_t out_counted_ = 0;  // of `out_`, the bytes the stream counts as queued
  // A member because the pending read writes into it after watch_peer has returned.
  std::array<char, 4096> watched_{};
  bool peer_gone_ = false;
};

// Answers reach the connection through the I/O thread, for as long as the server is there.
class Responder final : public HttpResponder {
 public:
  Responder(std::weak_ptr<State> state, std::weak_ptr<Connection> connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}
  ~Responder() override {
    // A handler that drops its responder unanswered yields a 500; without it the connection would
    // go on waiting, since no deadline runs while a request is handled.
    if (!answered_.load()) reply(HttpReply{.status = 500});
  }

  void reply(HttpReply reply) override {
    // The first answer wins, whether a reply or a stream; later ones are dropped.
    if (answered_.exchange(true)) return;
    const auto state = state_.lock();
    if (!state) return;
    boost::asio::post(state->io, [connection = connection_, reply = std::move(reply)]() mutable {
      if (auto c = connection.lock()) c->deliver(std::move(reply));
    });
  }

  std::shared_ptr<HttpStream> open_stream(HttpReply head, std::string idle_text,
                                          std::chrono::milliseconds idle_interval) override;

 private:
  std::weak_ptr<State> state_;
  std::weak_ptr<Connection> connection_;
  std::atomic<bool> answered_{false};
};

// The producer's end of an event stream, usable from any thread. `queued` grows here and shrinks
// once the connection has written the bytes, so it also covers pieces that are posted or being
// written.
class Stream final : public HttpStream {
 public:
  Stream(std::weak_ptr<State> state, std::weak_ptr<Connection> connection, std::size_t limit)
      : state_(std::move(state)), connection_(std::move(connection)), limit_(limit) {}

  // True means the piece was queued, not that the peer has received it. Once false, the stream
  // stays closed.
  bool send(std::string piece) override {
    if (closed->load()) return false;
    const auto state = state_.lock();
    if (!state) return false;
    const std::size_t size = piece.size();
    // fetch_add returns the old count, so the size is added again for the comparison. With a limit
    // of 1000 and 900 queued, a piece of 100 passes and one of 101 closes the stream.
    if (queued->fetch_add(size) + size > limit_) {
      // A reader this far behind is closed: what it has not taken goes with its connection.
      closed->store(true);
      boost::asio::post(state->io, [connection = connection_] {
        if (auto c = connection.lock()) c->close();
      });
      return false;
    }
    boost::asio::post(state->io, [connection = connection_, piece = std::move(piece)]() mutable {
      if (auto c = connection.lock()) c->stream_piece(std::move(piece));
    });
    return true;
  }

  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  std::weak_ptr<State> state_;
  std::weak_ptr<Connection> connection_;
  std::size_t limit_;
};

std::shared_ptr<HttpStream> Responder::open_stream(HttpReply head, std::string idle_text,
                                                   std::chrono::milliseconds idle_interval) {
  const auto state = state_.lock();
  auto stream = std::make_shared<Stream>(state_, connection_, state ? state->options.max_stream_queue : 0);
  // The exchange comes first so that the answer is claimed even when the server has gone. The
  // caller still gets a stream, one that refuses every send, and needs no null check.
  if (answered_.exchange(true) || !state) {
    stream->closed->store(true);
    return stream;
  }
  boost::asio::post(state->io, [connection = connection_, head = std::move(head), idle_text = std::move(idle_text),
                                idle_interval, closed = stream->closed, queued = stream->queued]() mutable {
    if (auto c = connection.lock()) {
      c->deliver_stream(std::move(head), std::move(idle_text), idle_interval, std::move(closed), std::move(queued));
    } else {
      closed->store(true);
    }
  });
  return stream;
}

// Serves requests in turn until something ends the connection. Each way out is a break, so that a
// pending refusal is sent, the socket closed and the list entry removed in one place at the end.
boost::asio::awaitable<void> Connection::serve() {
  const HttpServerOptions& options = state_.options;
  const RequestLimits& limits = state_.limits;
  for (std::size_t served = 0;;) {
    std::optional<RequestParser> fresh;
    in_request_ = false;
    boost::system::error_code ec;
    // Runs over the wait for the next request and every retry below, so sending empty lines gains
    // a peer no time.
    arm_deadline(options.head_deadline);
    skip_empty_lines();
    // Empty lines that arrive after the first skip make the parser report a bad method. They are
    // dropped and a new parser starts over; a bad method without them goes on to be refused.
    do {
      ec = {};
      fresh.emplace();
      prepare_parser(*fresh, limits);
      co_await http::async_read_header(socket_, buffer_, *fresh, redirected(ec));
    } while (ec == http::error::bad_method && skip_empty_lines());
    disarm_deadline();
    RequestParser& parser = *fresh;
    if (ec) {
      if (const int status = read_refusal(ec, *fresh, text_of(buffer_), limits); status != kPeerGone) refusal_ = refusal(status);
      break;
    }
    in_request_ = true;
    const RequestHead& head = parser.get().base();
    if (const int status = head_refusal(head, limits); status != 0) {
      refusal_ = refusal(status);
      break;
    }
    const bool http10 = head.version() == 10;
    HttpHead http_head = http_head_of(head, parser.chunked() || parser.content_length().value_or(0) > 0);
    const HeadVerdict verdict = state_.handlers.admit(http_head);
    // Comes before the refusal check, so a signed-in connection leaves the list even when this
    // request is refused. It is not listed again for later requests.
    if (verdict.signed_in) state_.forget(*this);
    if (verdict.refusal) {
      refusal_ = verdict.refusal;
      break;
    }
    if (const int status = admit_body(parser, limits); status != 0) {
      refusal_ = refusal(status);
      break;
    }
    if (!parser.is_done()) {
      const auto expect = head[http::field::expect];
      // Such a peer holds its body back until told to go on. It hears this only after all checks
      // on the head have passed, so a refused request need not send its body.
      if (!http10 && boost::beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> go_ahead{http::status::continue_, 11};
        if (!co_await write_within([&](auto token) { return http::async_write(socket_, go_ahead, token); })) break;
      }
      // Armed after the interim answer because write_within uses the same timer and disarms it.
      arm_deadline(options.body_deadline);
      co_await http::async_read(socket_, buffer_, parser, redirected(ec));
      disarm_deadline();
      if (ec) {
        if (const int status = read_refusal(ec, parser, {}, limits); status != kPeerGone) refusal_ = refusal(status);
        break;
      }
    }

    // With keep_alive_requests at 3, the first two requests give 1 < 3 and 2 < 3 and keep the
    // connection; the third gives 3 < 3, which is false, and its reply announces the close.
    const bool keep_alive = parser.keep_alive() && ++served < options.keep_alive_requests;
    std::string body = std::move(parser.get().body());
    reply_.reset();
    state_.handlers.handle(std::move(http_head), std::move(body),
                           std::make_shared<Responder>(state_.weak_from_this(), weak_from_this()));
    // No deadline is armed here, so a command may take as long as it needs. The socket check lets
    // close() end the wait.
    while (!reply_ && !stream_ && socket_.is_open()) {
      signal_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await signal_.async_wait(redirected(ec));
    }
    if (stream_) {
      co_await serve_stream(http10);
      break;
    }
    if (!reply_) break;
    HttpReply reply = std::move(*reply_);
    reply_.reset();
    if (!co_await write_reply(reply, keep_alive, http10)) break;
    if (!keep_alive) {
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  if (refusal_) co_await refuse();
  close();
  // Comes last, so an unsigned connection counts towards the limit until its refusal has been sent
  // and the lingering is over.
  state_.forget(*this);
}

// A read is kept pending because a stream that only writes would not notice a departed peer until
// a write failed. The handler holds the connection, and close() ends the read and so releases it.
void Connection::watch_peer() {
  // Whatever the peer sends on an event stream is dropped; its end ends the stream.
  socket_.async_read_some(boost::asio::buffer(watched_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    if (!ec) return self->watch_peer();
    self->peer_gone_ = true;
    self->signal_.cancel();
  });
}

boost::asio::awaitable<void> Connection::serve_stream(bool http10) {
  StreamPlan plan = std::move(*stream_);
  stream_.reset();
  // An HTTP/1.0 peer reads no chunks: its stream ends with the connection.
  http::response<http::empty_body> message{static_cast<http::status>(plan.head.status), 11};
  if (!plan.head.content_type.empty()) message.set(http::field::content_type, plan.head.content_type);
  for (const auto& [name, value] : plan.head.headers) message.insert(name, value);
  message.keep_alive(!http10);
  if (!http10) message.chunked(true);
  http::response_serializer<http::empty_body> serializer{message};
  bool open = co_await write_within([&](auto token) { return http::async_write_header(socket_, serializer, token); });
  if (open) watch_peer();
  while (open && !peer_gone_) {
    if (out_.empty()) {
      boost::system::error_code ec;
      signal_.expires_after(plan.idle_interval);
      co_await signal_.async_wait(redirected(ec));
      if (peer_gone_ || !socket_.is_open()) break;
      // No error means the interval ran out with nothing to send; a cancelled wait means a piece
      // has come. The idle text is left out of `out_counted_` because send never counted it.
      if (!ec && out_.empty()) out_.push_back(plan.idle_text);
    }
    // New pieces may arrive while this batch is written, so `out_` is emptied first. `pieces` only
    // points into `batch`, which must live until the write is done.
    const std::deque<std::string> batch = std::exchange(out_, {});
    const std::size_t counted = std::exchange(out_counted_, 0);
    std::vector<boost::asio::const_buffer> pieces;
    for (const std::string& piece : batch) {
      // Empty pieces are left out, and a batch with nothing else is not written: in chunked coding
      // a chunk of size zero ends the body.
      if (!piece.empty()) pieces.push_back(boost::asio::buffer(piece));
    }
    if (!pieces.empty()) {
      open = http10 ? co_await write_within([&](auto token) { return boost::asio::async_write(socket_, pieces, token); })
                    : co_await write_within([&](auto token) {
                        return boost::asio::async_write(socket_, http::make_chunk(pieces), token);
                      });
    }
    // Taken off only after the write, so bytes in flight still count against the limit. Pieces of
    // 300 and 200 bytes take off 500, a batch of idle text 0.
    plan.queued->fetch_sub(counted);
  }
  plan.closed->store(true);
}

}  // namespace

// Lists the newcomer, then closes older unsigned connections until the limit holds. Needs a
// max_unsigned of at least 1, since the newcomer itself is not a candidate.
void State::enlist(const std::shared_ptr<Connection>& connection) {
  unsigned_connections.push_back(connection);
  connection->listed = std::prev(unsigned_connections.end());
  while (unsigned_connections.size() > options.max_unsigned) {
    // Of the others, the one that has sent the least of a head goes; the one open longest among equals.
    // The newcomer has had no time to send anything yet.
    auto victim = unsigned_connections.end();
    std::shared_ptr<Connection> chosen;
    HeadProgress least;
    for (auto it = unsigned_connections.begin(); it != std::prev(unsigned_connections.end()); ++it) {
      auto candidate = it->lock();
      // An entry whose connection no longer exists is removed instead. `chosen` is cleared so that
      // a live connection picked earlier in the search is not closed.
      if (!candidate) {
        victim = it;
        chosen.reset();
        break;
      }
      const HeadProgress progress = candidate->head_progress();
      // The strict comparison keeps the earlier of two equals: among unfinished heads of 0, 120
      // and 0 bytes, the first goes.
      if (!chosen || progress < least) {
        victim = it;
        chosen = std::move(candidate);
        least = progress;
      }
    }
    unsigned_connections.erase(victim);
    if (chosen) {
      // The erase has made the stored iterator invalid; clearing it turns the forget() at the end
      // of serve() into a no-op instead of a second erase.
      chosen->listed.reset();
      chosen->close();
    }
  }
}

void State::forget(Connection& connection) {
  if (!connection.listed) return;
  unsigned_connections.erase(*connection.listed);
  connection.listed.reset();
}

boost::asio::awaitable<void> State::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirected(ec));
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;  // the peer went before it was accepted, or the process is out of descriptors
    // Sends small replies and events at once instead of holding them back to be merged. A failure
    // is ignored, as the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    serve(std::move(socket));
  }
}

void State::serve(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  // Must precede the spawn, which moves the pointer away. From then on the coroutine keeps the
  // connection alive, as the list holds only a weak reference.
  enlist(connection);
  boost::asio::co_spawn(io, Connection::run(std::move(connection)), [](std::exception_ptr error) {
    if (error) core::panic_from_exception(error);
  });
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandlers handlers)
    : state_(std::make_shared<State>(std::move(options), std::move(handlers))) {}

HttpServer::~HttpServer() {
  // The I/O thread uses the state through a plain reference, so it has to be joined before the
  // state is released.
  stop();
  // With the state go the I/O context and every connection it served.
  state_.reset();
}

// `host` must be a numeric address: names are not resolved, so "localhost" gives false. Port 0
// lets the system choose, and port() then tells which.
bool HttpServer::start(const std::string& host, int port) {
  State& s = *state_;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec || port < 0 || port > 65535) return false;
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  s.acceptor.open(endpoint.protocol(), ec);
  // Has to be set before bind. It lets a restarted server take its port again while old
  // connections are still in TIME_WAIT.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.close(ec);
    return false;
  }
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  boost::asio::co_spawn(s.io, s.accept_loop(), [](std::exception_ptr error) {
    if (error) core::panic_from_exception(error);
  });
  s.thread = std::thread([&s] {
    core::set_thread_name("bridge");
    s.io.run();
  });
  return true;
}

// Handlers that have not run are abandoned, and suspended coroutines stay as they are until the
// state is destroyed. A second call does nothing. It must not be called on the I/O thread, which
// cannot join itself.
void HttpServer::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->io.stop();
  state_->thread.join();
}

// Gives the port actually bound, or 0 while the acceptor is not open.
int HttpServer::port() const {
  boost::system::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace quilm::bridge
