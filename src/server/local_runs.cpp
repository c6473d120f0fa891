#include "server/local_runs.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"
#include "db/database.h"
#include "keeper/exit_file.h"
#include "platform/process.h"
#include "server/keeper_link.h"
#include "server/process_rows.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keepers that do not answer within this time of the start-up, and whose process is gone, are gone.
constexpr auto kAdoptionDeadline = 2s;
// A keeper is busy while another launcher is attached; one that has just ended is let go of within a
// moment.
constexpr int kBusyTries = 10;
constexpr auto kBusyPause = 100ms;
// A server known only by its proof is looked at this often.
constexpr auto kOrphanPoll = 2s;

boost::asio::awaitable<void> sleep_for(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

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

// A run whose stop (or restart) was asked for reads stopping while it lives and offline once it ended.
ServerState running_state(bool stop_asked) { return stop_asked ? ServerState::Stopping : ServerState::Online; }
ServerState ended_as(bool stop_asked) { return stop_asked ? ServerState::Offline : ServerState::Crashed; }

// A row written before rows held their keeper's pid proves nothing: its keeper's word is all there is.
std::optional<RunProof> proof_of(const ProcessRow& row) {
  if (!row.pid || !row.start_ticks || !row.keeper_pid || *row.pid <= 0 || *row.keeper_pid <= 0) return std::nullopt;
  return RunProof{static_cast<std::uint32_t>(*row.pid), *row.start_ticks, static_cast<std::uint32_t>(*row.keeper_pid),
                  row.keeper_start_ticks};
}

bool keeper_alive(const RunProof& proof) {
  if (!proof.keeper_pid || !proof.keeper_start_ticks) return false;
  auto stat = platform::process_stat(static_cast<pid_t>(*proof.keeper_pid));
  return stat && !stat->ended() && stat->start_ticks == *proof.keeper_start_ticks;
}

void store_error_line(const std::string& id, std::string_view text) {
  const db::ServerLogLine line{db::unix_now(), "ERROR", text};
  (void)db::insert_server_logs(id, std::span<const db::ServerLogLine>(&line, 1));
}

// The console-lost line, once per run.
void note_console_lost(const std::string& id, std::int64_t run_started_at) {
  {
    auto conn = db::db_conn();
    auto stored = conn->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM server_logs WHERE server_id = ?1 AND timestamp >= ?2 AND message = ?3", id,
        run_started_at, kConsoleLostLine);
    if (stored && *stored > 0) return;
  }
  store_error_line(id, kConsoleLostLine);
}

// Closes the row of a run that ended without its keeper handing over the exit: the exit file's word, when
// the keeper left one.
void close_ended_row(std::int64_t row, ServerState final) {
  auto dir = existing_keeper_socket_dir();
  std::optional<keeper::ExitRecord> record;
  if (dir) record = keeper::read_exit_file(*dir, keeper_exit_name(row));
  std::optional<int> code;
  std::int64_t at = db::unix_now();
  if (record) {
    code = KeeperExit{record->at, record->code, record->signal}.recorded_code();
    at = record->at;
  }
  close_process_row(row, at, code, server_state_wire(final));
  if (dir) remove_keeper_files(*dir, row);
}

// Watches a run known only by its proof: once the proof no longer holds the run has ended (and its row is
// closed), unless its keeper has been attached meanwhile.
boost::asio::awaitable<void> watch_proof(std::string id, std::int64_t row, RunProof proof) {
  for (;;) {
    co_await sleep_for(kOrphanPoll);
    const bool alive = proof_alive(proof);
    std::optional<ServerState> final;
    const bool watching = process_table().with_lock([&](ProcessTable::Map& map) {
      auto it = map.find(id);
      const bool same = it != map.end() && it->second.row == row && it->second.proof &&
                        it->second.proof->pid == proof.pid && it->second.proof->start_ticks == proof.start_ticks;
      if (!same || it->second.keeper) return false;
      if (alive) return true;
      it->second.state = ended_state(it->second.state);
      final = it->second.state;
      return false;
    });
    if (final) close_ended_row(row, *final);
    if (!watching) co_return;
  }
}

void on_run_end(const std::string& id, const std::shared_ptr<KeeperLink>& link, std::optional<KeeperExit> exit) {
  if (!exit) {
    // The keeper went without handing over an exit. A server that lives on stays known and open.
    auto proof = link->proof();
    if (proof && proof_alive(*proof)) {
      std::optional<std::int64_t> started_at;
      process_table().with_lock([&](ProcessTable::Map& map) {
        auto it = map.find(id);
        if (it != map.end() && it->second.keeper == link) {
          it->second.keeper.reset();
          started_at = it->second.started_at;
        }
      });
      if (started_at) {
        note_console_lost(id, *started_at);
        core::spawn(watch_proof(id, link->row(), *proof));
      }
      return;
    }
  }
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
  if (!exit) {
    close_ended_row(link->row(), final);
    return;
  }
  close_process_row(link->row(), exit->at, exit->recorded_code(), server_state_wire(final));
  if (auto dir = existing_keeper_socket_dir()) remove_keeper_files(*dir, link->row());
}

void attach_link(const std::string& id, const std::shared_ptr<KeeperLink>& link) {
  link->attach(id, [id](const std::shared_ptr<KeeperLink>& ended, std::optional<KeeperExit> exit) {
    on_run_end(id, ended, exit);
  });
}

// An adopted run's keeper answered: it goes into the entry that the proof made (a stop of this launcher
// keeps its state), or, when a launch has replaced that entry meanwhile, is only drained.
void attach_adopted(const std::string& id, ProcessEntry entry) {
  auto link = entry.keeper;
  link->set_proof(entry.proof);
  process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(id);
    if (it == map.end()) {
      map.emplace(id, std::move(entry));
    } else if (it->second.row == entry.row) {
      const ServerState known = it->second.state;
      const bool keep = known == ServerState::Stopping || known == ServerState::Offline;
      if (!keep) it->second.state = entry.state;
      it->second.keeper = link;
      it->second.awaiting_keeper = false;
      it->second.pid = entry.pid;
      it->second.started_at = entry.started_at;
      it->second.proof = entry.proof;
    } else {
      link->set_released_state(entry.state);
    }
  });
  attach_link(id, link);
}

// What start-up waits for: the keepers of the open rows, each answered or given up.
struct Pending {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t left = 0;
  void done() {
    std::lock_guard lock(mutex);
    --left;
    changed.notify_all();
  }
};

// The keeper of an open row could not be reached: a server that lives stays known (its console is lost);
// one that has gone has ended, and its row is closed.
void keeper_unreachable(const ProcessRow& row, const std::optional<RunProof>& proof, bool stop_asked) {
  process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(row.server_id);
    if (it != map.end() && it->second.row == row.id) it->second.awaiting_keeper = false;
  });
  if (proof && proof_alive(*proof)) {
    note_console_lost(row.server_id, row.started_at);
    return;
  }
  const ServerState final = ended_as(stop_asked);
  process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(row.server_id);
    if (it == map.end()) {
      // A row without a proof had no entry: the server reads as this run ended, as after a start-up.
      map.emplace(row.server_id, ProcessEntry{nullptr, std::nullopt, row.started_at, final, 0, std::nullopt});
    } else if (it->second.row == row.id && !it->second.keeper) {
      it->second.state = final;
    }
  });
  close_ended_row(row.id, final);
}

boost::asio::awaitable<void> adopt(std::filesystem::path dir, ProcessRow row, Clock::time_point started,
                                   std::shared_ptr<Pending> pending) {
  const bool stop_asked = row.intent.has_value();
  const auto proof = proof_of(row);
  // Every keeper is waited for until the common deadline; a stalled one (its process lives) for as long
  // as it lives.
  auto open = [&]() {
    std::function<bool()> keep_waiting = [started, proof] {
      return Clock::now() - started < kAdoptionDeadline || (proof && keeper_alive(*proof));
    };
    return KeeperLink::open_async(dir, row.id, std::move(keep_waiting));
  };
  auto opened = co_await open();
  for (int tries = 1; opened && std::holds_alternative<keeper::Busy>(opened->greeting) && tries < kBusyTries; ++tries) {
    co_await sleep_for(kBusyPause);
    opened = co_await open();
  }
  if (!opened) {
    if (opened.error() == std::errc::connection_refused) ::unlink((dir / keeper_socket_name(row.id)).c_str());
    keeper_unreachable(row, proof, stop_asked);
    pending->done();
    co_return;
  }
  // Another launcher holds it: it stays theirs.
  if (std::holds_alternative<keeper::Busy>(opened->greeting)) {
    process_table().with_lock([&](ProcessTable::Map& map) {
      auto it = map.find(row.server_id);
      if (it != map.end() && it->second.row == row.id) it->second.awaiting_keeper = false;
    });
    pending->done();
    co_return;
  }
  const auto* hello = std::get_if<keeper::Hello>(&opened->greeting);
  // A row written before its launch had finished has no pid yet: the keeper's word for the server id
  // is then all there is.
  const bool same_run =
      hello != nullptr && hello->server_id == row.server_id &&
      (!row.pid || (*row.pid == hello->pid && row.started_at == hello->started_at)) &&
      (!row.start_ticks || *row.start_ticks == hello->start_ticks) &&
      (!hello->running || platform::process_start_ticks(static_cast<pid_t>(hello->pid)) == hello->start_ticks);
  if (!same_run) {
    // Not this run's keeper: the row was stale or forged. Nothing is signalled on its account.
    process_table().with_lock([&](ProcessTable::Map& map) {
      auto it = map.find(row.server_id);
      if (it != map.end() && it->second.row == row.id && !it->second.keeper) map.erase(it);
    });
    close_process_row(row.id, db::unix_now(), std::nullopt, server_state_wire(ended_as(stop_asked)));
    pending->done();
    co_return;
  }
  RunProof adopted{hello->pid, hello->start_ticks, proof ? proof->keeper_pid : std::nullopt,
                   proof ? proof->keeper_start_ticks : std::nullopt};
  if (!row.pid || !row.start_ticks) set_process_running(row.id, adopted, hello->started_at);
  const ServerState state = hello->running ? running_state(stop_asked) : ended_as(stop_asked);
  auto link = opened->link;
  attach_adopted(row.server_id, ProcessEntry{link, hello->pid, hello->started_at, state, row.id, adopted});
  pending->done();
  // A stop that the previous launcher asked for goes on (a keeper already stopping changes nothing).
  if (stop_asked && hello->running) (void)co_await link->signal(SIGTERM);
}

// The sockets and exit files of rows that are not open.
void remove_stale_files(const std::filesystem::path& dir, const std::set<std::int64_t>& open) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view rest = name;
    if (rest.starts_with(".")) rest.remove_prefix(1);
    if (!rest.starts_with("keeper-")) continue;
    rest.remove_prefix(7);
    std::int64_t row = 0;
    auto [end_at, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), row);
    if (parsed != std::errc()) continue;
    const std::string_view suffix(end_at, static_cast<std::size_t>(rest.data() + rest.size() - end_at));
    if (suffix != ".sock" && suffix != ".exit" && suffix != ".exit.tmp") continue;
    if (!open.contains(row)) ::unlink(it->path().c_str());
  }
}

}  // namespace

bool proof_alive(const RunProof& proof) {
  if (!proof.keeper_pid) return false;
  auto stat = platform::process_stat(static_cast<pid_t>(proof.pid));
  return stat && !stat->ended() && stat->start_ticks == proof.start_ticks &&
         stat->group == static_cast<pid_t>(proof.pid) && stat->session == static_cast<pid_t>(*proof.keeper_pid);
}

std::expected<void, std::error_code> signal_run(const RunProof& proof, int number) {
  if (!proof_alive(proof)) return std::unexpected(std::error_code(ESRCH, std::system_category()));
  if (::kill(-static_cast<pid_t>(proof.pid), number) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

void track_run(const std::string& id, ProcessEntry entry) {
  auto link = entry.keeper;
  link->set_proof(entry.proof);
  process_table().with_lock([&](ProcessTable::Map& map) {
    if (auto it = map.find(id); it != map.end() && it->second.keeper) {
      it->second.keeper->set_released_state(it->second.state);
    }
    map.insert_or_assign(id, std::move(entry));
  });
  attach_link(id, link);
}

void adopt_running_servers(std::chrono::milliseconds wait) {
  auto rows = open_process_rows();
  auto dir = keeper_socket_dir();
  std::set<std::int64_t> open;
  std::set<std::string> open_servers;
  for (const auto& row : rows) {
    open.insert(row.id);
    open_servers.insert(row.server_id);
  }
  if (dir) remove_stale_files(*dir, open);

  auto pending = std::make_shared<Pending>();
  pending->left = rows.size();
  const auto started = Clock::now();
  for (auto& row : rows) {
    // A restart cut by the end of its launcher ends as a stop; it never launches by itself.
    if (row.intent == kIntentRestart) {
      store_error_line(row.server_id, kRestartInterruptedLine);
      set_process_intent(row.id, kIntentStop);
      row.intent = std::string(kIntentStop);
    }
    const bool stop_asked = row.intent.has_value();
    // The proof gives the state at once; the keeper's answer adds the console and the exit.
    if (auto proof = proof_of(row)) {
      const bool alive = proof_alive(*proof);
      const ServerState state = alive ? running_state(stop_asked) : ended_as(stop_asked);
      process_table().with_lock([&](ProcessTable::Map& map) {
        map.insert_or_assign(row.server_id, ProcessEntry{nullptr, static_cast<std::uint32_t>(*row.pid), row.started_at,
                                                         state, row.id, *proof, dir.has_value()});
      });
      if (alive) core::spawn(watch_proof(row.server_id, row.id, *proof));
    }
    if (dir) {
      core::spawn(adopt(*dir, row, started, pending));
    } else {
      // Without the sockets' folder no keeper can answer.
      keeper_unreachable(row, proof_of(row), stop_asked);
      pending->done();
    }
  }

  // A server with no open row reads as its last run ended; a restart cut after its stop is told once.
  for (const auto& row : latest_process_rows()) {
    if (row.stopped_at && open_servers.contains(row.server_id)) continue;
    if (!row.stopped_at) continue;
    if (row.intent == kIntentRestart) {
      store_error_line(row.server_id, kRestartInterruptedLine);
      set_process_intent(row.id, kIntentStop);
    }
    auto state = server_state_from_wire(row.status);
    if (state != ServerState::Crashed && state != ServerState::Offline) continue;
    process_table().with_lock([&](ProcessTable::Map& map) {
      auto it = map.find(row.server_id);
      if (it != map.end() && it->second.keeper) return;
      map.insert_or_assign(row.server_id, ProcessEntry{nullptr, std::nullopt, row.started_at, *state, 0, std::nullopt});
    });
  }

  std::unique_lock lock(pending->mutex);
  pending->changed.wait_for(lock, wait, [&] { return pending->left == 0; });
}

}  // namespace quilm::server
