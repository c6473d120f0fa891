/*
 * A map entry marks a server as busy, and its deque holds the resumptions of waiting coroutines.
 * `wait_for_turn` creates the entry or joins the queue; the destructor of `ServerTurn` wakes the
 * next waiter or erases the entry.
 */
#include "updater/server_turns.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quilm::updater {
namespace {

struct Turns {
  std::mutex mutex;
  // A server is in the map while its turn is held; the calls waiting for it resume one by one.
  std::map<std::string, std::deque<std::function<void()>>, std::less<>> waiting;
};

Turns& turns() {
  static Turns state;
  return state;
}

}  // namespace

ServerTurn::~ServerTurn() {
  if (!held_) return;
  std::function<void()> next;
  {
    std::lock_guard lock(turns().mutex);
    auto it = turns().waiting.find(server_id_);
    if (it == turns().waiting.end()) return;
    if (it->second.empty()) {
      turns().waiting.erase(it);
    } else {
      // The entry stays in the map, so a new caller still queues behind the waiter now taking
      // over.
      next = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (next) next();
}

boost::asio::awaitable<ServerTurn> wait_for_turn(std::string server_id) {
  auto queue = [&server_id](auto handler) {
    std::unique_lock lock(turns().mutex);
    auto [it, first] = turns().waiting.try_emplace(server_id);
    if (first) {
      lock.unlock();
      boost::asio::post(std::move(handler));
      return;
    }
    // std::function needs a copyable callable, while the handler can only be moved; the shared
    // pointer bridges that.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    it->second.push_back([held] { boost::asio::post(std::move(*held)); });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(queue, boost::asio::use_awaitable);
  co_return ServerTurn(std::move(server_id));
}

}  // namespace quilm::updater
