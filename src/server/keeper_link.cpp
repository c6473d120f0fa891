#include "server/keeper_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/file.h"
#include "base/json_write.h"
#include "core/events.h"
#include "core/runtime.h"
#include "db/database.h"
#include "keeper/exit_file.h"
#include "keeper/unix_socket.h"
#include "server/console_writer.h"
#include "server/launch.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;
using boost::asio::as_tuple;

// A batch of console lines is stored when it holds this many lines or bytes, or at the first tick of the
// batch clock after its first line came. The ticks are the same for every capture, so the servers that
// print together are read, stored and shown together.
constexpr std::size_t kBatchLines = 4096;
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;
constexpr auto kBatchTick = 100ms;
// A read that takes this much means the keeper has more waiting: the next read follows at once. Below it,
// a server that trickles, the lines that come until the tick wait in the socket and are read then.
constexpr std::size_t kBusyRead = 64 * 1024;
// A batch that could not be stored (each try waits out the database's busy timeout first) is tried again
// after this pause, until it is in.
constexpr auto kStoreRetryPause = 1s;
constexpr int kSendWaitMs = 5000;

std::error_code errno_code(int code) { return {code, std::system_category()}; }

// Stored and shown where the keeper dropped lines, in their place.
std::string dropped_lines_text(std::uint64_t count) {
  return fmt::format("{} console lines were not kept (printed faster than they could be stored)", count);
}

// Reads what the socket holds (without blocking) and the greeting once it is whole; nullopt until then.
std::expected<std::optional<KeeperLink::Greeting>, std::error_code> read_greeting(int fd, keeper::FrameReader& reader) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto message = reader.next();
    if (!message) return std::unexpected(errno_code(EPROTO));
    if (*message) {
      // Nothing else comes before the attach, so nothing read is lost.
      if (auto* hello = std::get_if<keeper::Hello>(&**message)) return KeeperLink::Greeting(std::move(*hello));
      if (auto* failed = std::get_if<keeper::SpawnFailed>(&**message)) return KeeperLink::Greeting(*failed);
      if (std::holds_alternative<keeper::Busy>(**message)) return KeeperLink::Greeting(keeper::Busy{});
      return std::unexpected(errno_code(EPROTO));
    }
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return std::optional<KeeperLink::Greeting>{};
    if (got <= 0) return std::unexpected(errno_code(got == 0 ? ECONNRESET : errno));
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

// The first tick of the batch clock after `now`.
std::chrono::steady_clock::time_point next_batch_tick(std::chrono::steady_clock::time_point now) {
  const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kBatchTick);
  return std::chrono::steady_clock::time_point((now.time_since_epoch() / tick + 1) * tick);
}

// The thread that every console capture runs on. A capture wakes once a tick at most, and its handlers,
// all on this one thread, hand nothing to another thread on the way.
boost::asio::io_context& capture_context() {
  // Never destroyed, as the runtime's workers: captures may still run while the process exits.
  static boost::asio::io_context* context = [] {
    auto* c = new boost::asio::io_context(1);
    std::thread([c] {
      core::set_thread_name("quilm-console");
      auto work = boost::asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return *context;
}

// The last line of the run that is stored (0 for none, or a row that cannot be read).
std::uint64_t stored_console_seq(std::int64_t row) {
  auto conn = db::db_conn();
  auto seq = conn->query_value<std::int64_t>("SELECT console_seq FROM processes WHERE id = ?1", row);
  return seq && *seq > 0 ? static_cast<std::uint64_t>(*seq) : 0;
}

}  // namespace

std::optional<int> KeeperExit::recorded_code() const {
  if (code) return code;
  if (signal) return 128 + *signal;
  return std::nullopt;
}

namespace {

std::optional<std::filesystem::path> keepers_path() {
  auto folder = db::database_folder();
  if (!folder) return std::nullopt;
  return *folder / "keepers";
}

}  // namespace

std::optional<std::filesystem::path> keeper_socket_dir() {
  auto dir = keepers_path();
  if (!dir || base::make_private_dir(*dir)) return std::nullopt;
  return dir;
}

std::optional<std::filesystem::path> existing_keeper_socket_dir() {
  auto dir = keepers_path();
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

std::string keeper_socket_name(std::int64_t row) { return fmt::format("keeper-{}.sock", row); }

std::string keeper_exit_name(std::int64_t row) { return keeper::exit_file_name(keeper_socket_name(row)); }

void remove_keeper_files(const std::filesystem::path& dir, std::int64_t row) {
  ::unlink((dir / keeper_socket_name(row)).c_str());
  ::unlink((dir / keeper_exit_name(row)).c_str());
}

namespace {

// Connects to the keeper of `row`, which must run as this user.
std::expected<platform::UniqueFd, std::error_code> connect_own_keeper(const std::filesystem::path& dir, std::int64_t row) {
  auto fd = keeper::connect_unix(dir, keeper_socket_name(row));
  if (!fd) return std::unexpected(fd.error());
  auto uid = keeper::peer_uid(fd->get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::geteuid()) return std::unexpected(errno_code(EPERM));
  return std::move(*fd);
}

}  // namespace

std::expected<KeeperLink::Opened, std::error_code> KeeperLink::open(const std::filesystem::path& dir, std::int64_t row,
                                                                   std::chrono::milliseconds limit) {
  auto fd = connect_own_keeper(dir, row);
  if (!fd) return std::unexpected(fd.error());

  keeper::FrameReader reader;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto greeting = read_greeting(fd->get(), reader);
    if (!greeting) return std::unexpected(greeting.error());
    if (*greeting) return Opened{std::shared_ptr<KeeperLink>(new KeeperLink(row, std::move(*fd))), std::move(**greeting)};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::unexpected(errno_code(ETIMEDOUT));
    pollfd p{fd->get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

boost::asio::awaitable<std::expected<KeeperLink::Opened, std::error_code>> KeeperLink::open_async(
    std::filesystem::path dir, std::int64_t row, std::function<bool()> keep_waiting) {
  auto fd = connect_own_keeper(dir, row);
  if (!fd) co_return std::unexpected(fd.error());

  keeper::FrameReader reader;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto greeting = read_greeting(fd->get(), reader);
    if (!greeting) co_return std::unexpected(greeting.error());
    if (*greeting) co_return Opened{std::shared_ptr<KeeperLink>(new KeeperLink(row, std::move(*fd))), std::move(**greeting)};
    if (!keep_waiting()) co_return std::unexpected(errno_code(ETIMEDOUT));
    // Often at first, when a keeper answers at once; a stalled one is waited for at a slower pace.
    timer.expires_after(std::chrono::steady_clock::now() - started < 2s ? 10ms : 250ms);
    co_await timer.async_wait(as_tuple(boost::asio::use_awaitable));
  }
}

void KeeperLink::set_released_state(ServerState state) {
  std::lock_guard lock(mutex_);
  released_state_ = state;
}

std::optional<ServerState> KeeperLink::released_state() const {
  std::lock_guard lock(mutex_);
  return released_state_;
}

void KeeperLink::set_proof(std::optional<RunProof> proof) {
  std::lock_guard lock(mutex_);
  proof_ = proof;
}

std::optional<RunProof> KeeperLink::proof() const {
  std::lock_guard lock(mutex_);
  return proof_;
}

bool KeeperLink::send(const keeper::Message& message) {
  const std::string frame = keeper::encode(message);
  std::lock_guard lock(mutex_);
  if (ended_ || socket_ < 0) return false;
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t put = ::send(socket_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && errno == EAGAIN) {
      pollfd p{socket_, POLLOUT, 0};
      if (::poll(&p, 1, kSendWaitMs) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

void KeeperLink::attach(std::string server_id, OnEnd on_end) {
  {
    std::lock_guard lock(mutex_);
    socket_ = fd_.get();
  }
  // The keeper sends what comes after the lines stored already, so none is stored twice.
  send(keeper::Attach{stored_console_seq(row_)});
  core::spawn_on(capture_context().get_executor(), capture(shared_from_this(), std::move(server_id), std::move(on_end)));
}

boost::asio::awaitable<int> KeeperLink::signal(int number, std::chrono::milliseconds limit) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = signals_sent_++;
  }
  // A server that has ended is not signalled; its keeper may be gone by then.
  auto link_lost = [this] { return exited_ ? ESRCH : ECONNRESET; };
  // Sends are serialised, so the keeper answers the tickets in order.
  if (!send(keeper::Signal{number})) {
    std::lock_guard lock(mutex_);
    co_return link_lost();
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (signal_results_.size() > ticket) co_return signal_results_[static_cast<std::size_t>(ticket)];
      if (exited_ || ended_) co_return link_lost();
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return ETIMEDOUT;
    timer.expires_after(10ms);
    co_await timer.async_wait(as_tuple(boost::asio::use_awaitable));
  }
}

boost::asio::awaitable<void> KeeperLink::flush(const std::string& server_id, const std::string& event,
                                              std::vector<keeper::Line>& batch) {
  if (batch.empty()) co_return;
  std::vector<db::ServerLogLine> rows;
  rows.reserve(batch.size());
  for (const auto& line : batch) {
    const std::string_view level = line.stream == keeper::Stream::out ? console_line_level(line.text) : "ERROR";
    rows.push_back(db::ServerLogLine{line.at, level, line.text});
  }
  const db::ConsoleBatch stored{server_id, rows, db::ConsoleMark{row_, batch.back().seq}};
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (!co_await store_console_batch(stored)) {
    // Not acknowledged: the keeper keeps the lines (its newest, should this last) until they are in.
    pause.expires_after(kStoreRetryPause);
    co_await pause.async_wait(as_tuple(boost::asio::use_awaitable));
  }
  // Stored, then shown, then acknowledged: a launcher that ends in between has the run's position stored
  // with the lines, and the next one resumes after it.
  std::vector<std::string> shown;
  shown.reserve(batch.size());
  for (auto& line : batch) {
    if (line.stream != keeper::Stream::out) continue;
    shown.push_back(line.json.empty() ? base::json::quote(line.text) : std::move(line.json));
  }
  core::emit_events(event, std::move(shown));
  send(keeper::Ack{batch.back().seq});
  batch.clear();
}

boost::asio::awaitable<void> KeeperLink::capture(std::shared_ptr<KeeperLink> self, std::string server_id, OnEnd on_end) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Socket = boost::asio::local::stream_protocol::socket;
  using boost::asio::use_awaitable;
  const auto executor = co_await boost::asio::this_coro::executor;
  Socket socket(executor, boost::asio::local::stream_protocol(), fd_.release());
  socket.non_blocking(true);
  const std::string event = "server-log-" + server_id;

  keeper::FrameReader reader;
  std::vector<char> buffer(256 * 1024);
  std::vector<keeper::Line> batch;
  std::size_t batch_bytes = 0;
  auto batch_deadline = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(executor);
  std::optional<KeeperExit> exit;

  bool reading = true;
  bool busy = false;  // the last read took much: the keeper has more
  while (reading) {
    if (batch.empty()) {
      // A quiet server costs nothing: its next line wakes the capture.
      auto [ec] = co_await socket.async_wait(Socket::wait_read, as_tuple(use_awaitable));
      if (ec) break;
    } else if (!busy) {
      // A trickle: what comes until the tick waits in the socket, and is read then in one go. The socket
      // leaves the reactor meanwhile, so that the keeper's sends do not wake the capture line by line.
      boost::system::error_code ec;
      const int fd = socket.release(ec);
      timer.expires_at(batch_deadline);
      co_await timer.async_wait(as_tuple(use_awaitable));
      if (!ec) {
        socket.assign(boost::asio::local::stream_protocol(), fd, ec);
        if (ec) {
          ::close(fd);
          break;
        }
        socket.non_blocking(true, ec);
      }
    } else if (boost::system::error_code ec; socket.available(ec) == 0 && !ec) {
      timer.expires_at(batch_deadline);
      co_await (socket.async_wait(Socket::wait_read, as_tuple(use_awaitable)) ||
                timer.async_wait(as_tuple(use_awaitable)));
    }

    // What the socket holds now, up to kBusyRead; a wake may find nothing (data an earlier read took).
    std::size_t taken = 0;
    while (reading && taken < kBusyRead) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
      if (ec || n == 0) {
        reading = false;
        break;
      }
      taken += n;
      reader.feed(std::string_view(buffer.data(), n));
      for (;;) {
        auto message = reader.next();
        if (!message || !*message) {
          if (!message) reading = false;  // not a keeper's stream: the keeper counts as lost
          break;
        }
        if (auto* line = std::get_if<keeper::Line>(&**message)) {
          if (batch.empty()) batch_deadline = next_batch_tick(std::chrono::steady_clock::now());
          if (line->dropped > 0) {
            // In the place of the lines the keeper could not keep, and shown like a line.
            std::string text = dropped_lines_text(line->dropped);
            std::string json = base::json::quote(text);
            batch.push_back(keeper::Line{line->seq, keeper::Stream::out, line->at, std::move(text), 0, std::move(json)});
          }
          batch_bytes += line->text.size();
          batch.push_back(std::move(*line));
          if (batch.size() >= kBatchLines || batch_bytes >= kBatchBytes) {
            co_await flush(server_id, event, batch);
            batch_bytes = 0;
          }
        } else if (auto* exited = std::get_if<keeper::Exited>(&**message)) {
          {
            std::lock_guard lock(mutex_);
            exited_ = true;
          }
          exit = KeeperExit{exited->at, exited->code, exited->signal};
          reading = false;
          break;
        } else if (auto* result = std::get_if<keeper::SignalResult>(&**message)) {
          std::lock_guard lock(mutex_);
          signal_results_.push_back(result->error);
        } else {
          reading = false;
          break;
        }
      }
    }
    busy = taken >= kBusyRead;
    if (!batch.empty() && std::chrono::steady_clock::now() >= batch_deadline) {
      co_await flush(server_id, event, batch);
      batch_bytes = 0;
    }
  }
  co_await flush(server_id, event, batch);
  // The run history and the table learn of the end before the keeper may go.
  auto record_end = [&] { on_end(self, exit); };
  co_await core::spawn_blocking(std::move(record_end));
  if (exit) send(keeper::Collected{});
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    socket_ = -1;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace quilm::server
