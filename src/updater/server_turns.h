#pragma once
// Updates and rollbacks of one server take turns: while one runs, a later one waits for it to end, so
// two never copy into the same folders at once.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace quilm::updater {

// The turn of one server, held until destroyed; move-only.
class ServerTurn {
 public:
  ServerTurn() = default;
  explicit ServerTurn(std::string server_id) : server_id_(std::move(server_id)), held_(true) {}
  ServerTurn(ServerTurn&& other) noexcept : server_id_(std::move(other.server_id_)), held_(other.held_) {
    other.held_ = false;
  }
  ServerTurn& operator=(ServerTurn&&) = delete;
  ~ServerTurn();

 private:
  std::string server_id_;
  bool held_ = false;
};

// Completes once every earlier turn of `server_id` has ended, in the order of the calls.
boost::asio::awaitable<ServerTurn> wait_for_turn(std::string server_id);

}  // namespace quilm::updater
