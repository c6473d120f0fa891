#pragma once
// A launcher's connection to the console keeper of one locally launched server: the greeting that says who
// the server is, the console capture (lines stored in batches, standard-output lines sent to the page once
// stored, then acknowledged to the keeper), signals to the server's group and the collected exit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "keeper/wire.h"
#include "platform/process.h"
#include "server/process_table.h"

namespace quilm::server {

// How a server ended, as its keeper saw it.
struct KeeperExit {
  std::int64_t at = 0;  // Unix seconds
  std::optional<int> code;
  std::optional<int> signal;
  // The exit code the run history keeps: the code, or 128 + the signal as shells report it.
  std::optional<int> recorded_code() const;
};

// The folder of the keepers' sockets (beside the database, private to its user), created on demand;
// nullopt without an open database.
std::optional<std::filesystem::path> keeper_socket_dir();
// The same without creating it: nullopt when it is not there.
std::optional<std::filesystem::path> existing_keeper_socket_dir();
// The socket name of the keeper of the run-history row `row`, and the name of its exit file.
std::string keeper_socket_name(std::int64_t row);
std::string keeper_exit_name(std::int64_t row);
// Removes the socket and the exit file of the row's keeper.
void remove_keeper_files(const std::filesystem::path& dir, std::int64_t row);

class KeeperLink : public std::enable_shared_from_this<KeeperLink> {
 public:
  using Greeting = std::variant<keeper::Hello, keeper::SpawnFailed, keeper::Busy>;
  struct Opened {
    std::shared_ptr<KeeperLink> link;
    Greeting greeting;
  };
  // Called once, when the exit has been collected (or with nullopt when the keeper was lost).
  using OnEnd = std::function<void(const std::shared_ptr<KeeperLink>&, std::optional<KeeperExit>)>;

  // Connects to the keeper of `row` in the sockets' folder `dir` (keeper_socket_dir) and reads its
  // greeting, waiting at most `limit`. Errors: no keeper there (ENOENT, ECONNREFUSED), a keeper of another
  // user (EPERM), a keeper that says nothing in time (ETIMEDOUT) or something that is not one (EPROTO).
  static std::expected<Opened, std::error_code> open(const std::filesystem::path& dir, std::int64_t row,
                                                     std::chrono::milliseconds limit);
  // The same on the runtime, waiting for the greeting while `keep_waiting` holds (it is asked a few
  // times a second; ETIMEDOUT once it no longer holds).
  static boost::asio::awaitable<std::expected<Opened, std::error_code>> open_async(std::filesystem::path dir, std::int64_t row,
                                                                                 std::function<bool()> keep_waiting);

  // Takes the server: asks for its console and captures it on the runtime until the exit is collected.
  void attach(std::string server_id, OnEnd on_end);

  // 0, or the errno of a signal (SIGTERM, SIGKILL) that the keeper sent to the server's group (ESRCH once
  // the server has ended, also when its keeper has handed over the exit and gone; ECONNRESET without a
  // keeper, ETIMEDOUT without an answer within `limit`).
  // SIGTERM starts the keeper's stop, which sends SIGKILL itself keeper::kStopGrace later.
  boost::asio::awaitable<int> signal(int number, std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::int64_t row() const { return row_; }

  // The state of the entry this link was released from when a relaunch replaced it (its end is recorded
  // by that state then).
  void set_released_state(ServerState state);
  std::optional<ServerState> released_state() const;

  // What proves the run alive should the keeper go.
  void set_proof(std::optional<RunProof> proof);
  std::optional<RunProof> proof() const;

 private:
  KeeperLink(std::int64_t row, platform::UniqueFd fd) : row_(row), fd_(std::move(fd)) {}
  boost::asio::awaitable<void> capture(std::shared_ptr<KeeperLink> self, std::string server_id, OnEnd on_end);
  // Stores the batch (trying again until it is in), sends its standard-output lines to the page as the
  // event `event`, acknowledges it to the keeper and empties it.
  boost::asio::awaitable<void> flush(const std::string& server_id, const std::string& event,
                                     std::vector<keeper::Line>& batch);
  bool send(const keeper::Message& message);

  const std::int64_t row_;
  platform::UniqueFd fd_;  // until attach hands it to the capture
  int socket_ = -1;        // the capture's socket, for sends from any thread

  mutable std::mutex mutex_;  // guards the fields below and serialises sends
  bool ended_ = false;
  bool exited_ = false;  // the keeper has handed over the server's exit
  std::uint64_t signals_sent_ = 0;
  std::deque<int> signal_results_;
  std::optional<ServerState> released_state_;
  std::optional<RunProof> proof_;
};

}  // namespace quilm::server
