#pragma once
// The in-memory table of servers launched locally in this run: one entry per server id, behind one
// mutex that is held only for one lookup or update at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <unordered_set>

#include "server/process_rows.h"

namespace quilm::server {

class KeeperLink;

// Run state of a server; the numbering is the wire order.
enum class ServerState : std::uint8_t {
  Online = 0,
  Offline = 1,
  Starting = 2,
  Stopping = 3,
  Crashed = 4,
  Unknown = 5,
};

// "online", "offline", "starting", "stopping", "crashed", "unknown".
std::string_view server_state_wire(ServerState state);
// The state for a wire value; nullopt for any other text.
std::optional<ServerState> server_state_from_wire(std::string_view wire);

struct ProcessEntry {
  // The keeper of the launched server, through which it is signalled; released once the server's exit
  // has been collected, and absent while the keeper cannot be reached.
  std::shared_ptr<KeeperLink> keeper;
  std::optional<std::uint32_t> pid;
  std::int64_t started_at = 0;  // Unix seconds
  ServerState state = ServerState::Unknown;
  // The run's open run-history row; 0 for the last known state of a run that had ended before this
  // launcher started.
  std::int64_t row = 0;
  // What proves the run alive without its keeper. An entry with neither a keeper nor a living proof
  // counts as exited.
  std::optional<RunProof> proof;
  // An adopted run whose keeper may still answer (it has not yet, and its process lives or the start-up's
  // deadline has not passed).
  bool awaiting_keeper = false;
};

// What readers outside the launch code may see of an entry.
struct ProcessInfo {
  std::optional<std::uint32_t> pid;
  std::int64_t started_at = 0;
  ServerState state = ServerState::Unknown;
};

class ProcessTable {
 public:
  using Map = std::unordered_map<std::string, ProcessEntry>;

  // Runs `fn` on the map under the table lock. `fn` must not sleep, wait or take another lock.
  template <typename F>
  auto with_lock(F&& fn) -> decltype(fn(std::declval<Map&>())) {
    std::lock_guard lock(mutex_);
    return fn(entries_);
  }

  // Marks a launch of `id` as under way, unless one already is or the entry reads online or starting.
  bool try_claim(const std::string& id);
  void release_claim(const std::string& id);

 private:
  std::mutex mutex_;
  Map entries_;
  std::unordered_set<std::string> claims_;
};

// The process-wide table, created empty on first use.
ProcessTable& process_table();

// The entry's state, or Unknown without an entry (ids compare byte for byte).
ServerState process_state(std::string_view id);
// The entry's last pid whatever its state; nullopt without an entry.
std::optional<std::uint32_t> find_running(std::string_view id);
// pid, started_at and state of the entry, read under one hold of the lock; nullopt without an entry.
std::optional<ProcessInfo> process_info(std::string_view id);

// One launch of a server under way: taken before any spawn or SteamCMD run, released when the launch
// ends. A launch that succeeded has written its online entry by then, which keeps the next launch out
// in turn. Not a state: every reader of the table sees the entry as it was.
class LaunchClaim {
 public:
  ~LaunchClaim();
  LaunchClaim(LaunchClaim&& other) noexcept : id_(std::move(other.id_)), held_(std::exchange(other.held_, false)) {}
  LaunchClaim& operator=(LaunchClaim&&) = delete;
  LaunchClaim(const LaunchClaim&) = delete;
  LaunchClaim& operator=(const LaunchClaim&) = delete;

 private:
  friend std::expected<LaunchClaim, std::string> claim_launch(std::string_view id);
  explicit LaunchClaim(std::string id) : id_(std::move(id)) {}

  std::string id_;
  bool held_ = true;
};

// The claim on `id`; while another launch of it is under way or it reads online or starting, the error
// "Server '{id}' is already running".
std::expected<LaunchClaim, std::string> claim_launch(std::string_view id);

}  // namespace quilm::server
