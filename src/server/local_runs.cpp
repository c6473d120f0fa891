#include "server/local_runs.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "db/database.h"
#include "platform/process.h"
#include "server/keeper_link.h"
#include "server/process_rows.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kAdoptionWait = 5s;
// A keeper is busy while another launcher is attached; one that has just ended is let go of within a
// moment.
constexpr int kBusyTries = 10;
constexpr auto kBusyPause = 100ms;

// The state a run ends in: a stop under way (or already marked done) ends offline, anything else is a
// crash.
ServerState ended_state(ServerState before) {
  switch (before) {
    case ServerState::Online:
    case ServerState::Starting:
      return ServerState::Crashed;
    case ServerState::Stopping:
      return ServerState::Offline;
    default:
      return before;
  }
}

void on_run_end(const std::string& id, const std::shared_ptr<KeeperLink>& link, std::optional<KeeperExit> exit) {
  ServerState final = process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(id);
    if (it != map.end() && it->second.keeper == link) {
      it->second.state = ended_state(it->second.state);
      it->second.keeper.reset();
      return it->second.state;
    }
    // A relaunch replaced this run's entry.
    return ended_state(link->released_state().value_or(ServerState::Online));
  });
  const std::int64_t at = exit ? exit->at : db::unix_now();
  close_process_row(link->row(), at, exit ? exit->recorded_code() : std::nullopt, server_state_wire(final));
}

// How a run that ended while no launcher was there is recorded.
ServerState ended_as(const ProcessRow& row) {
  return row.status == "stopping" ? ServerState::Offline : ServerState::Crashed;
}

void adopt(const std::filesystem::path& dir, const ProcessRow& row) {
  const std::string_view ended = server_state_wire(ended_as(row));
  auto opened = KeeperLink::open(dir, row.id, kAdoptionWait);
  for (int tries = 1; opened && std::holds_alternative<keeper::Busy>(opened->greeting) && tries < kBusyTries; ++tries) {
    std::this_thread::sleep_for(kBusyPause);
    opened = KeeperLink::open(dir, row.id, kAdoptionWait);
  }
  if (!opened) {
    // The keeper is gone, and its server with it or long ago.
    if (opened.error() == std::errc::connection_refused) ::unlink((dir / keeper_socket_name(row.id)).c_str());
    close_process_row(row.id, db::unix_now(), std::nullopt, ended);
    return;
  }
  // Another launcher holds it: it stays theirs.
  if (std::holds_alternative<keeper::Busy>(opened->greeting)) return;
  const auto* hello = std::get_if<keeper::Hello>(&opened->greeting);
  // A row written before its launch had finished has no pid yet: the keeper's word for the server id
  // is then all there is.
  const bool same_run =
      hello != nullptr && hello->server_id == row.server_id &&
      (!row.pid || (*row.pid == hello->pid && row.started_at == hello->started_at)) &&
      (!hello->running || platform::process_start_ticks(static_cast<pid_t>(hello->pid)) == hello->start_ticks);
  if (!same_run) {
    close_process_row(row.id, db::unix_now(), std::nullopt, ended);
    return;
  }
  if (!row.pid) set_process_running(row.id, hello->pid, hello->started_at);
  const ServerState state = hello->running ? ServerState::Online : ended_as(row);
  track_run(row.server_id, ProcessEntry{opened->link, hello->pid, hello->started_at, state});
}

}  // namespace

void track_run(const std::string& id, ProcessEntry entry) {
  auto link = entry.keeper;
  process_table().with_lock([&](ProcessTable::Map& map) {
    if (auto it = map.find(id); it != map.end() && it->second.keeper) {
      it->second.keeper->set_released_state(it->second.state);
    }
    map.insert_or_assign(id, std::move(entry));
  });
  link->attach(id, [id](const std::shared_ptr<KeeperLink>& ended, std::optional<KeeperExit> exit) {
    on_run_end(id, ended, exit);
  });
}

void adopt_running_servers() {
  auto rows = open_process_rows();
  if (rows.empty()) return;
  // Without the sockets' folder no keeper can answer: every run counts as ended.
  auto dir = keeper_socket_dir();
  for (const auto& row : rows) {
    if (dir) {
      adopt(*dir, row);
    } else {
      close_process_row(row.id, db::unix_now(), std::nullopt, server_state_wire(ended_as(row)));
    }
  }
}

}  // namespace quilm::server
