/*
 * Answers HTTP/1.0 and HTTP/1.1 requests over TCP, with one thread running all the socket work. An
 * accept loop spawns one coroutine per connection; it reads a head, asks the admit handler about
 * it, reads the body, and passes both to the handle handler with a responder. Answers and stream
 * pieces may come from other threads: they are posted to the I/O thread, stored in the connection,
 * and a cancelled timer wakes the coroutine to write them. Responders and streams hold weak
 * pointers, so a late answer is dropped. The server must stop and join its thread before the
 * shared state is released.
 */
#include "shell/loopback_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <expected>
#include <list>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/http.h"
#include "base/http_status.h"
#include "base/url.h"
#include "core/panic.h"

namespace quilm::shell {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Size of the buffer for one read from the socket, and so the most by which the dropped bytes can
// overshoot kLingerBytes.
constexpr std::size_t kReadPiece = 16 * 1024;
// After a refusal the peer's remaining bytes are read and dropped for a while, so that closing does not
// reset the connection before the peer has read the answer.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = 4 << 20;

bool is_token_char(char c) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kPunctuation.find(c) != std::string_view::npos;
}

// The empty test is needed because all_of holds for an empty range; with it a header line such as
// ":x" has no valid name.
bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

bool has_control_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // A plain char may be signed, which would make bytes from 0x80 up negative and so less than
    // 0x20. With the cast, UTF-8 text passes.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Whether a comma-separated header value lists `token` (ASCII case-insensitive).
bool lists_token(std::string_view value, std::string_view token) {
  // For "Keep-Alive, close" and the token "close", the comma is at 10, "Keep-Alive" does not
  // match, and the rest, " close", matches once trimmed. A value without a comma is compared
  // whole, as substr then takes everything.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (base::ascii_iequals(base::trim_spaces_and_tabs(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string form_decode(std::string_view text) {
  // Plus signs are replaced before decoding, so that an encoded plus survives: "a+b%2Bc" gives "a
  // b+c". The other order would turn both into spaces.
  std::string plus_as_space(text);
  std::ranges::replace(plus_as_space, '+', ' ');
  return base::percent_decode(plus_as_space);
}

// How the end of the body is found. The length counts only for Kind::length and is then above
// zero, since a Content-Length of 0 leaves the kind at none.
struct BodyFraming {
  enum class Kind { none, length, chunked } kind = Kind::none;
  std::uint64_t length = 0;
};

struct ParsedHead {
  HttpHead head;
  BodyFraming framing;
  bool http10 = false;
  bool keep_alive = true;
  bool expects_continue = false;
};

// The head without its blank line; a failure is the status of the refusal.
std::expected<ParsedHead, int> parse_head(std::string_view text, std::size_t max_target) {
  ParsedHead out;
  const std::vector<std::string_view> lines = base::lines_of(text);
  if (lines.empty()) return std::unexpected(400);

  const std::string_view request_line = lines.front();
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  // The first and the last space must differ, which gives three parts. In "GET /a?b HTTP/1.1" they
  // are at 3 and 8, so the target is the 4 characters from 4, "/a?b". A further space falls inside
  // the target and is refused below.
  if (first_space == std::string_view::npos || first_space == last_space) return std::unexpected(400);
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = request_line.substr(last_space + 1);
  // Tested before the form of the target, so an overlong target gets 414 even when it is malformed
  // too.
  if (target.size() > max_target) return std::unexpected(414);
  if (!is_token(method) || target.empty() || target.front() != '/' || has_control_char(target) ||
      target.find(' ') != std::string_view::npos)
    return std::unexpected(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(400);

  HttpHead& head = out.head;
  head.method = std::string(method);
  const auto question = target.find('?');
  // The path is decoded here, but the query stays encoded: query_value must split it at & and =
  // before decoding, or an encoded separator inside a value would split it.
  head.path = base::percent_decode(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    // A line folded onto the one before begins with white space: no name there.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::unexpected(400);
    const std::string_view value = base::trim_spaces_and_tabs(line.substr(colon + 1));
    if (has_control_char(value)) return std::unexpected(400);
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  std::optional<std::string> length;
  bool transfer_encoding = false;
  for (const auto& [name, value] : head.headers) {
    if (base::ascii_iequals(name, "Content-Length")) {
      // At most 18 digits stay below 2^64, so the stoull further down cannot overflow. A repeated
      // length is accepted only when its text is identical: "5" and "05" conflict.
      if (!base::is_ascii_digits(value) || value.size() > 18 || (length && *length != value))
        return std::unexpected(400);
      length = value;
    } else if (base::ascii_iequals(name, "Transfer-Encoding")) {
      // Only chunked is understood, and never together with a length.
      if (transfer_encoding || !base::ascii_iequals(value, "chunked")) return std::unexpected(400);
      transfer_encoding = true;
    }
  }
  // A length and chunked framing could disagree about where the body ends and the next request
  // begins, so the pair is refused.
  if (transfer_encoding && length) return std::unexpected(400);
  if (transfer_encoding) {
    out.framing.kind = BodyFraming::Kind::chunked;
  } else if (length) {
    out.framing.length = std::stoull(*length);
    if (out.framing.length > 0) out.framing.kind = BodyFraming::Kind::length;
  }

  head.has_body = out.framing.kind != BodyFraming::Kind::none;
  const std::string connection = head.header("Connection").value_or("");
  out.http10 = version == "HTTP/1.0";
  // HTTP/1.0 closes after an answer unless the peer asks to keep the connection; HTTP/1.1 keeps it
  // unless the peer asks to close.
  out.keep_alive = out.http10 ? lists_token(connection, "keep-alive") : !lists_token(connection, "close");
  out.expects_continue = !out.http10 && base::ascii_iequals(head.header("Expect").value_or(""), "100-continue");
  return out;
}

// Without a length the body is announced as chunked, and the caller must then write it in chunks.
// Persistence is spelled out only for an HTTP/1.0 peer, because it is the default in HTTP/1.1.
std::string reply_head(const HttpReply& reply, std::optional<std::size_t> length, bool keep_alive, bool http10) {
  std::string out = "HTTP/1.1 " + base::http::status_text(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  if (length) {
    out += fmt::format("Content-Length: {}\r\n", *length);
  } else {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

// Declared ahead because State keeps a list of connections, while the bodies inside Connection
// need State to be complete.
class Connection;

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  return base::http::find_header(headers, name);
}

// Names are decoded before the comparison and the first match wins, so "a=1&a=2" gives "1" for a.
// A name without an equals sign gives an empty string, which differs from the nullopt for an
// absent name.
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

// Owned by LoopbackServer through a shared_ptr. Responders and streams hold it weakly, which lets
// them outlive the server and find out that it has gone.
struct LoopbackServer::State : std::enable_shared_from_this<LoopbackServer::State> {
  LoopbackServerOptions options;
  LoopbackHandlers handlers;
  // The hint of 1 tells Asio that a single thread runs this context. Handlers therefore never
  // overlap, and connections and the list below need no lock. It stands before the acceptor so
  // that the acceptor is destroyed first.
  boost::asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Connections that have not shown the token, the one open longest first.
  std::list<std::weak_ptr<Connection>> unsigned_connections;

  State(LoopbackServerOptions o, LoopbackHandlers h) : options(std::move(o)), handlers(std::move(h)) {}

  // Outside the accept coroutine: g++ 12 mishandles a coroutine's by-value argument made inside another.
  void serve(tcp::socket socket);
  void enlist(const std::shared_ptr<Connection>& connection);
  // The connection has shown the token, or has ended.
  void forget(Connection& connection);
  boost::asio::awaitable<void> accept_loop();
};

namespace {

using State = LoopbackServer::State;
using UnsignedList = std::list<std::weak_ptr<Connection>>;

// While the server runs, its members are touched on the I/O thread only; other threads reach it
// through posts to the I/O context.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(State& state, tcp::socket socket)
      : state_(state), socket_(std::move(socket)), deadline_(state.io), signal_(state.io) {}

  // `self` keeps the connection for as long as it is served.
  static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self) { co_await self->serve(); }
  // Closing the socket makes pending reads and writes end with an error, and cancelling the signal
  // wakes a wait for an answer, which then sees the closed socket. The serving coroutine thus ends
  // by itself. A second call does no harm.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    signal_.cancel();
  }

  std::optional<UnsignedList::iterator> listed;  // its place among the unsigned connections

  // From a responder or a stream, on the I/O thread.
  void deliver(HttpReply reply) {
    // The answer is stored before the wake-up, because the waiting coroutine looks at the stored
    // value and not at how the timer ended.
    reply_ = std::move(reply);
    signal_.cancel();
  }
  void deliver_stream(HttpReply head, std::string idle_text, std::chrono::milliseconds idle_interval,
                      std::shared_ptr<std::atomic<bool>> closed) {
    stream_ = StreamPlan{std::move(head), std::move(idle_text), idle_interval, std::move(closed)};
    signal_.cancel();
  }
  void stream_piece(std::string piece) {
    // Pieces may arrive while the head or earlier pieces are being written. The cancel then wakes
    // nobody, but nothing is lost, because serve_stream looks at this queue before it waits.
    out_.push_back(std::move(piece));
    signal_.cancel();
  }

 private:
  struct StreamPlan {
    HttpReply head;
    std::string idle_text;
    std::chrono::milliseconds idle_interval;
    std::shared_ptr<std::atomic<bool>> closed;
  };

  static constexpr int kClosed = -1;

  // Closes the socket when `limit` passes before the next arm_deadline or disarm_deadline.
  void arm_deadline(std::chrono::milliseconds limit) {
    // Cancelling a timer cannot recall a completion that is already queued with success. The
    // number exposes it: armed as 1 and disarmed to 2, the late handler finds 2 and leaves the
    // socket open.
    const std::uint64_t armed = ++deadline_generation_;
    deadline_.expires_after(limit);
    // The weak pointer keeps a pending timer from prolonging the life of the connection.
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

  // Appends what arrives to in_ and returns its size. Zero stands for the end of the connection or
  // any error, including a socket closed by the deadline.
  boost::asio::awaitable<std::size_t> read_some() {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket_.async_read_some(boost::asio::buffer(piece_), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return 0;
    in_.append(piece_.data(), n);
    co_return n;
  }

  // Sends both parts in full, or returns false. The views are not copied, so the caller must keep
  // the texts alive until the write is done.
  boost::asio::awaitable<bool> write(std::string_view head, std::string_view body = {}) {
    boost::system::error_code ec;
    const std::array buffers{boost::asio::buffer(head), boost::asio::buffer(body)};
    co_await boost::asio::async_write(socket_, buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec;
  }

  // The next head's text, without its blank line; else the status of a refusal, or kClosed.
  boost::asio::awaitable<std::expected<std::string, int>> read_head() {
    const auto& options = state_.options;
    // Bytes before this index have been searched in an earlier round, so a head that trickles in
    // is not searched from its start each time.
    std::size_t scanned = 0;
    bool line_ended = false;  // the request line is whole
    for (;;) {
      // Blank lines before a request line are skipped.
      const auto start = in_.find_first_not_of("\r\n");
      if (start == std::string::npos) {
        in_.clear();
        scanned = 0;
      } else if (start > 0) {
        in_.erase(0, start);
        scanned = 0;
      }
      for (std::size_t i = scanned; i < in_.size(); ++i) {
        if (in_[i] != '\n') continue;
        line_ended = true;
        std::size_t end = 0;
        // A blank line may end in LF or in CR LF. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the LF at
        // 24 is followed by CR and LF, so end is 27, the head is the first 24 bytes, and 27 bytes
        // leave the buffer.
        if (i + 1 < in_.size() && in_[i + 1] == '\n') end = i + 2;
        if (i + 2 < in_.size() && in_[i + 1] == '\r' && in_[i + 2] == '\n') end = i + 3;
        if (end == 0) continue;
        // Needed beside the check after the loop, since a single read can complete a head that is
        // already over the limit.
        if (end > options.max_head) co_return std::unexpected(431);
        std::string head = in_.substr(0, i);
        // Bytes after the blank line stay in in_: they are the start of the body or of the next
        // request.
        in_.erase(0, end);
        co_return head;
      }
      // The last two bytes are looked at again, because an LF there may belong to a blank line
      // whose end has not arrived yet.
      scanned = in_.size() >= 2 ? in_.size() - 2 : 0;
      // Room for the method and the version beside the longest target.
      if (!line_ended && in_.size() > options.max_target + 64) co_return std::unexpected(414);
      if (in_.size() > options.max_head) co_return std::unexpected(431);
      if (co_await read_some() == 0) co_return std::unexpected(kClosed);
    }
  }

  // The body into `body`: 0, else the status of a refusal, or kClosed.
  boost::asio::awaitable<int> read_body(const BodyFraming& framing, std::string& body) {
    // Applied here to chunked bodies only, whose size shows as they arrive; serve() has already
    // compared a declared length with it.
    const std::size_t cap = state_.options.max_body;
    if (framing.kind == BodyFraming::Kind::length) {
      while (in_.size() < framing.length) {
        if (co_await read_some() == 0) co_return kClosed;
      }
      body = in_.substr(0, framing.length);
      // One read can bring more than the body, and the surplus is the next request, so only the
      // body's own bytes are removed.
      in_.erase(0, framing.length);
      co_return 0;
    }
    if (framing.kind != BodyFraming::Kind::chunked) co_return 0;
    for (;;) {
      std::size_t line_end;
      while ((line_end = in_.find('\n')) == std::string::npos) {
        // Bounds what is buffered while a size line has no end in sight.
        if (in_.size() > 1024) co_return 400;
        if (co_await read_some() == 0) co_return kClosed;
      }
      std::string_view size_line = std::string_view(in_).substr(0, line_end);
      if (size_line.ends_with('\r')) size_line.remove_suffix(1);
      size_line = size_line.substr(0, size_line.find(';'));  // chunk extensions are ignored
      size_line = base::trim_spaces_and_tabs(size_line);
      std::uint64_t size = 0;
      // Fifteen hex digits make at most 60 bits, so neither the sum below nor its addition to the
      // body size can wrap. "1a;x" is cut to "1a" and gives 26.
      if (size_line.empty() || size_line.size() > 15) co_return 400;
      for (char c : size_line) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) co_return 400;
        size = size * 16 + static_cast<std::uint64_t>(digit);
      }
      in_.erase(0, line_end + 1);
      // The chunk of size zero ends the data; the trailer still has to be consumed, or it would be
      // read as the next request.
      if (size == 0) break;
      if (body.size() + size > cap) co_return 413;
      // The two extra bytes are the line end after the data. If that is a lone LF, the second byte
      // already belongs to the next size line and stays in the buffer.
      while (in_.size() < size + 2) {
        if (co_await read_some() == 0) co_return kClosed;
      }
      if (in_.compare(size, 2, "\r\n") != 0 && in_[size] != '\n') co_return 400;
      body.append(in_, 0, size);
      in_.erase(0, in_[size] == '\n' ? size + 1 : size + 2);
    }
    // Trailer lines up to the blank line.
    for (;;) {
      std::size_t line_end;
      while ((line_end = in_.find('\n')) == std::string::npos) {
        if (in_.size() > 8192) co_return 400;
        if (co_await read_some() == 0) co_return kClosed;
      }
      // Trailer lines are dropped unread, and the first blank one ends the body.
      const bool blank = line_end == 0 || (line_end == 1 && in_[0] == '\r');
      in_.erase(0, line_end + 1);
      if (blank) co_return 0;
    }
  }

  // Answers with the refusal, then closes without reading the rest of the request.
  boost::asio::awaitable<void> refuse() {
    // Sent with Connection: close, because the unread rest of the request leaves no known place
    // where another request could start.
    const std::string head = reply_head(*refusal_, refusal_->body.size(), false, false);
    if (co_await write(head, refusal_->body)) co_await linger_close();
  }

  boost::asio::awaitable<void> linger_close() {
    boost::system::error_code ignored;
    // Only the sending side is shut: the peer sees the end of the answer while its remaining bytes
    // can still be received.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // The deadline closes the socket, which makes the pending read return 0 and ends the loop even
    // if the peer never closes.
    arm_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      in_.clear();
      const std::size_t n = co_await read_some();
      if (n == 0) break;
      dropped += n;
    }
  }

  HttpReply refusal(int status) const {
    // The handler is optional and supplies the content of the answer; the status is set
    // afterwards, so it cannot change that.
    HttpReply reply = state_.handlers.refused ? state_.handlers.refused(status) : HttpReply{};
    reply.status = status;
    return reply;
  }

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> serve_stream(bool http10);
  void watch_peer();

  // A plain reference is enough, because the serving coroutine lives in the I/O context that this
  // state owns.
  State& state_;
  tcp::socket socket_;
  boost::asio::steady_timer deadline_;  // closes the socket when it fires
  std::uint64_t deadline_generation_ = 0;
  boost::asio::steady_timer signal_;    // woken when an answer or a stream piece arrives
  // A member because the buffer must outlive each asynchronous read. read_some and watch_peer
  // share it, but never have reads pending together: the latter starts once no more requests are
  // read.
  std::array<char, kReadPiece> piece_{};
  // Received bytes not yet consumed, kept from one request to the next.
  std::string in_;
  std::optional<HttpReply> reply_;
  std::optional<HttpReply> refusal_;
  std::optional<StreamPlan> stream_;
  std::deque<std::string> out_;
  bool peer_gone_ = false;
};

// Answers reach the connection through the I/O thread, for as long as the server is there.
class Responder final : public HttpResponder {
 public:
  Responder(std::weak_ptr<State> state, std::weak_ptr<Connection> connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}
  ~Responder() override {
    // A handler that drops its responder unanswered still gets the peer an answer. Otherwise the
    // connection would wait on, as no deadline runs at that stage.
    if (!answered_.load()) reply(HttpReply{.status = 500});
  }

  void reply(HttpReply reply) override {
    // The atomic exchange lets exactly one call to reply or open_stream take effect, whichever
    // thread comes first.
    if (answered_.exchange(true)) return;
    const auto state = state_.lock();
    if (!state) return;
    // The connection is locked only once the post runs on the I/O thread; if it has ended by then,
    // the answer is dropped.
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

class Stream final : public HttpStream {
 public:
  Stream(std::weak_ptr<State> state, std::weak_ptr<Connection> connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}

  // True means that the piece was queued for the I/O thread, not that it reached the peer. A false
  // result tells the producer to stop.
  bool send(std::string piece) override {
    if (closed->load()) return false;
    const auto state = state_.lock();
    if (!state) return false;
    boost::asio::post(state->io, [connection = connection_, piece = std::move(piece)]() mutable {
      if (auto c = connection.lock()) c->stream_piece(std::move(piece));
    });
    return true;
  }

  // Shared with the connection's StreamPlan: the connection sets it when the stream ends, and send
  // reads it from the producer's thread.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

 private:
  std::weak_ptr<State> state_;
  std::weak_ptr<Connection> connection_;
};

std::shared_ptr<HttpStream> Responder::open_stream(HttpReply head, std::string idle_text,
                                                   std::chrono::milliseconds idle_interval) {
  auto stream = std::make_shared<Stream>(state_, connection_);
  const auto state = state_.lock();
  // The caller gets a stream even when the request was answered already or the server is gone, but
  // a closed one, whose send returns false.
  if (answered_.exchange(true) || !state) {
    stream->closed->store(true);
    return stream;
  }
  boost::asio::post(state->io, [connection = connection_, head = std::move(head), idle_text = std::move(idle_text),
                          idle_interval, closed = stream->closed]() mutable {
    if (auto c = connection.lock()) {
      c->deliver_stream(std::move(head), std::move(idle_text), idle_interval, std::move(closed));
    } else {
      // The connection ended before this post ran, so no serve_stream will set the flag.
      closed->store(true);
    }
  });
  return stream;
}

// Handles one request per round. Each break leads to the common ending, where a set refusal_ is
// answered first; a peer that went away leaves it empty.
boost::asio::awaitable<void> Connection::serve() {
  const LoopbackServerOptions& options = state_.options;
  for (std::size_t served = 0;;) {
    // Covers the idle time between kept-alive requests as well as the arrival of the head. It is
    // disarmed before any handler runs, so a slow answer is not cut off.
    arm_deadline(options.head_deadline);
    auto head_text = co_await read_head();
    disarm_deadline();
    if (!head_text) {
      if (head_text.error() != kClosed) refusal_ = refusal(head_text.error());
      break;
    }
    auto parsed = parse_head(*head_text, options.max_target);
    if (!parsed) {
      refusal_ = refusal(parsed.error());
      break;
    }
    const BodyFraming framing = parsed->framing;
    // Asked before the body is read, so a refused request costs no wait for its upload.
    const HeadVerdict verdict = state_.handlers.admit(parsed->head);
    // Leaves the list even if the same verdict refuses the request, so that newer connections
    // cannot push this one out.
    if (verdict.signed_in) state_.forget(*this);
    if (verdict.refusal) {
      refusal_ = verdict.refusal;
      break;
    }
    // Comes before the 100 Continue, so that a peer waiting for it is refused without sending the
    // body.
    if (framing.kind == BodyFraming::Kind::length && framing.length > options.max_body) {
      refusal_ = refusal(413);
      break;
    }
    if (parsed->expects_continue && framing.kind != BodyFraming::Kind::none &&
        !co_await write("HTTP/1.1 100 Continue\r\n\r\n"))
      break;
    std::string body;
    if (const int failed = co_await read_body(framing, body); failed != 0) {
      if (failed != kClosed) refusal_ = refusal(failed);
      break;
    }

    // The count includes this request: with a limit of 3, the third answer announces the close.
    const bool keep_alive = parsed->keep_alive && ++served < options.keep_alive_requests;
    reply_.reset();
    // Runs on the I/O thread, so a handler that blocks stalls every connection. Even an immediate
    // reply is only posted, and arrives once this coroutine waits below.
    state_.handlers.handle(std::move(parsed->head), std::move(body),
                           std::make_shared<Responder>(state_.weak_from_this(), weak_from_this()));
    // The timer never expires in practice; cancelling it is the wake-up. The loop tests the
    // conditions again, so a wake-up without an answer just waits once more.
    while (!reply_ && !stream_ && socket_.is_open()) {
      signal_.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await signal_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (stream_) {
      co_await serve_stream(parsed->http10);
      break;
    }
    if (!reply_) break;
    const HttpReply reply = std::move(*reply_);
    reply_.reset();
    const std::string reply_text = reply_head(reply, reply.body.size(), keep_alive, parsed->http10);
    if (!co_await write(reply_text, reply.body)) break;
    if (!keep_alive) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
  }
  if (refusal_) co_await refuse();
  close();
  state_.forget(*this);
}

void Connection::watch_peer() {
  // Whatever the peer sends on an event stream is dropped; its end ends the stream.
  socket_.async_read_some(boost::asio::buffer(piece_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    // Starts the next read from the completion of the last. Each pending read holds a shared
    // pointer, which keeps the buffer valid.
    if (!ec) return self->watch_peer();
    self->peer_gone_ = true;
    self->signal_.cancel();
  });
}

boost::asio::awaitable<void> Connection::serve_stream(bool http10) {
  StreamPlan plan = std::move(*stream_);
  stream_.reset();
  const std::string head = reply_head(plan.head, std::nullopt, true, http10);
  bool open = co_await write(head);
  if (open) watch_peer();
  while (open && !peer_gone_) {
    if (out_.empty()) {
      signal_.expires_after(plan.idle_interval);
      boost::system::error_code ec;
      // An expired timer leaves ec empty and means an idle interval without a piece; a cancelled
      // one sets ec and means that a piece came or the peer left.
      co_await signal_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (peer_gone_ || !socket_.is_open()) break;
      if (!ec && out_.empty()) out_.push_back(plan.idle_text);
    }
    std::string chunks;
    for (const std::string& piece : out_) {
      // An empty piece is skipped because a chunk of size zero would end the body. The size is in
      // hex: "data" becomes "4\r\ndata\r\n", and 26 bytes are announced as 1a.
      if (!piece.empty()) chunks += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    // Emptied before the write suspends, so that pieces arriving meanwhile are kept for the next
    // round.
    out_.clear();
    open = co_await write(chunks);
  }
  // Reached however the stream ended, so the producer's next send returns false.
  plan.closed->store(true);
}

}  // namespace

void State::enlist(const std::shared_ptr<Connection>& connection) {
  unsigned_connections.push_back(connection);
  // A list iterator stays valid while other entries come and go, so forget can remove the entry
  // without a search.
  connection->listed = std::prev(unsigned_connections.end());
  // The oldest go first: with a limit of 2, a third connection closes the first.
  while (unsigned_connections.size() > options.max_unsigned) {
    auto oldest = unsigned_connections.front().lock();
    unsigned_connections.pop_front();
    if (oldest) {
      // The entry has just been removed, so the iterator must go too, or the closing connection's
      // own call to forget would erase it again.
      oldest->listed.reset();
      oldest->close();
    }
  }
}

void State::forget(Connection& connection) {
  // Makes repeated calls harmless: serve calls this after a sign-in and again at its end.
  if (!connection.listed) return;
  unsigned_connections.erase(*connection.listed);
  connection.listed.reset();
}

boost::asio::awaitable<void> State::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;  // the peer went before it was accepted, or the process is out of descriptors
    // Small stream pieces go out without waiting to be combined. A failure here is ignored, as the
    // connection works without the option.
    socket.set_option(tcp::no_delay(true), ec);
    serve(std::move(socket));
  }
}

void State::serve(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  // The list holds only a weak pointer; the coroutine started next takes over the shared one and
  // owns the connection.
  enlist(connection);
  boost::asio::co_spawn(io, Connection::run(std::move(connection)), [](std::exception_ptr error) {
    if (error) core::panic_from_exception(error);
  });
}

LoopbackServer::LoopbackServer(LoopbackServerOptions options, LoopbackHandlers handlers)
    : state_(std::make_shared<State>(std::move(options), std::move(handlers))) {}

LoopbackServer::~LoopbackServer() {
  stop();
  // With the state go the I/O context and every connection it served.
  state_.reset();
}

bool LoopbackServer::start(const std::string& host, int port) {
  State& s = *state_;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
  if (ec || port < 0 || port > 65535) return false;
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  // Each step runs only if those before it succeeded, so the first error falls through to the
  // single cleanup below.
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.close(ec);
    return false;
  }
  boost::asio::co_spawn(s.io, s.accept_loop(), [](std::exception_ptr error) {
    if (error) core::panic_from_exception(error);
  });
  // The thread uses the state by plain reference, so stop must join it before the state is
  // released.
  s.thread = std::thread([&s] {
    core::set_thread_name("bridge");
    s.io.run();
  });
  return true;
}

// Does nothing if the thread never started or was already joined. It must not be called from a
// handler, since the I/O thread cannot join itself.
void LoopbackServer::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->io.stop();
  state_->thread.join();
}

// Asks the socket, so after a start with port 0 it gives the port the system chose. Without an
// open acceptor the result is 0.
int LoopbackServer::port() const {
  boost::system::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace quilm::shell
