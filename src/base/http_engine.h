#pragma once
// Inside the HTTP client (base/http.cpp and base/http_engine.cpp only): a client's shared state, one
// transfer as the engine and its reader share it, and the engine: one thread that drives every
// transfer on a curl multi handle.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "base/http.h"

namespace quilm::base::http::detail {

struct ClientState {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~ClientState() {
    if (share) curl_share_cleanup(share);
  }
};

using Waiter = std::move_only_function<void()>;

struct Transfer {
  std::shared_ptr<ClientState> client;

  // The request as it stands for the current hop (engine thread only once started).
  std::string method;
  Url url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> stall;  // a streamed download's limit between two bytes
  std::optional<std::chrono::milliseconds> slow_window;  // and the span over which its speed is judged
  RedirectPolicy::Check redirect_check;  // the request's own, else the client policy's
  int hops = 0;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Headers hop_headers;
  std::optional<Url> redirect_to;
  int redirect_status = 0;
  std::optional<Error> hop_error;
  bool timed_out_by_us = false;
  std::chrono::steady_clock::time_point last_byte;  // of the current hop, for the stall limit
  bool held = false;                                 // paused for its reader: the stall clock stops
  std::uint64_t received = 0;                        // bytes of the current hop, head included
  struct SpeedMark {
    std::chrono::steady_clock::time_point at;
    std::uint64_t received;
  };
  std::deque<SpeedMark> speed_marks;  // for the slow window; never empty once the hop has started

  void restart_speed_marks(std::chrono::steady_clock::time_point now) {
    speed_marks.assign(1, SpeedMark{now, received});
  }

  // Shared with the reader.
  std::mutex mutex;
  bool head_ready = false;
  int status = 0;
  Headers final_headers;
  std::string buffer;
  bool finished = false;
  std::optional<Error> error;
  bool paused = false;
  bool cancelled = false;
  Waiter waiter;

  void notify() {
    Waiter w;
    {
      std::lock_guard lock(mutex);
      w = std::move(waiter);
      waiter = nullptr;
    }
    if (w) w();
  }
};

// Further settings of one hop (an extra trusted CA, a route to a loopback port): defined only by the
// test-seam library (tools/seams/), which quilm-headless, quilm-dev and the tests link. The installed
// program links no definition, so this weak reference stays null there and is never called. The hook
// may keep a curl_slist it sets in `connect_to`; the engine frees it with the hop.
[[gnu::weak]] void configure_hop_for_test_seams(CURL* easy, const Url& url, curl_slist*& connect_to);

// How often within its slow window a streamed transfer's speed is looked at.
inline constexpr int kSpeedMarksPerWindow = 10;

// A transfer is paused while this much of its body is unread.
inline constexpr std::size_t kHighWater = 1 << 20;

// Starts the engine's thread unless it runs; an engine that cannot start ends the process.
void start_engine();
// Hands a transfer to the engine; its first hop starts there.
void start_transfer(std::shared_ptr<Transfer> t);
// Stops a running transfer (its reader has gone).
void cancel_transfer(std::shared_ptr<Transfer> t);
// Lets a transfer paused at kHighWater go on.
void resume_transfer(std::shared_ptr<Transfer> t);

// Drops every header of that name (ASCII case-insensitive).
void remove_header(Headers& headers, std::string_view name);

// Waits until `ready()` holds; `ready` is called with the transfer's lock held.
template <typename Ready>
boost::asio::awaitable<void> wait_until(std::shared_ptr<Transfer> t, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(t->mutex);
      if (ready()) co_return;
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&t, &ready](auto handler) {
          std::unique_lock lock(t->mutex);
          auto executor = boost::asio::get_associated_executor(handler);
          if (ready()) {
            lock.unlock();
            boost::asio::post(executor, std::move(handler));
            return;
          }
          auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
          t->waiter = [handler = std::move(handler), work = std::move(work)]() mutable {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
          };
        },
        boost::asio::use_awaitable);
  }
}

}  // namespace quilm::base::http::detail
