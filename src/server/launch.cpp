#include "server/launch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/os_error.h"
#include "base/quoted_form.h"
#include "base/utf8.h"
#include "db/database.h"
#include "keeper/keeper.h"
#include "keeper/unix_socket.h"
#include "platform/app_dirs.h"
#include "platform/process.h"
#include "server/app_update.h"
#include "server/definitions.h"
#include "server/keeper_link.h"
#include "server/local_runs.h"
#include "server/process_rows.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "server/ssh_args.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopPoll = 250ms;
constexpr auto kStopDeadline = 10s;
constexpr auto kRestartPoll = 200ms;
constexpr auto kRestartDeadline = 15s;
// A stop that cannot reach the server's keeper within this time signals the proven group itself.
constexpr auto kKeeperReach = 5s;
constexpr auto kLinkPoll = 100ms;
// A keeper answers at once; this much is for a machine under load.
constexpr auto kKeeperStartWait = 10s;
constexpr std::string_view kKeeperProgram = "quilm-keeper";

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The keeper is installed beside the program.
std::filesystem::path keeper_program() {
  auto dir = platform::executable_dir();
  return dir ? *dir / kKeeperProgram : std::filesystem::path(kKeeperProgram);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Absolute by this platform's rules, or one of the Windows forms (drive letter and separator, a
// network-share or verbatim prefix) that a catalogue written for Windows may hold.
bool is_absolute_program(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && is_separator(p[2])) return true;
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

std::string os_error(const std::error_code& ec) { return base::os_error_text(ec); }

// Runs an external program to its end; an error when it cannot start or exits with a code other than 0
// (`on_failure` gets its standard error as UTF-8 text).
template <typename OnFailure>
boost::asio::awaitable<std::expected<void, std::string>> run_checked(platform::SpawnOptions options, OnFailure on_failure) {
  auto output = co_await platform::run_program(std::move(options));
  if (!output) co_return std::unexpected(os_error(output.error()));
  if (!output->status.success()) co_return std::unexpected(on_failure(base::utf8_lossy(output->err)));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> launch_ssh(const ServerConfig& config) {
  if (config.remote.host.empty()) co_return std::unexpected(fmt::format("No remote host configured for {}", config.id));
  const std::pair<std::string_view, std::string_view> checked[] = {
      {config.launch.workdir, "workdir"},
      {config.launch.command, "command"},
      {config.remote.host, "host"},
      {config.remote.ssh_user, "sshUser"},
  };
  for (const auto& [value, name] : checked) {
    if (auto ok = check_ssh_arg(value, name); !ok) co_return std::unexpected(ok.error());
  }
  platform::SpawnOptions options{
      "ssh",
      {fmt::format("{}@{}", config.remote.ssh_user, config.remote.host), "-p", std::to_string(config.remote.ssh_port),
       fmt::format("cd {} && {}", config.launch.workdir, config.launch.command)}};
  co_return co_await run_checked(std::move(options), [&](const std::string& err) {
    return fmt::format("SSH launch failed for {}: {}", config.id, err);
  });
}

boost::asio::awaitable<std::expected<void, std::string>> launch_steamcmd(const ServerConfig& config) {
  const auto& install = config.install_path.current();
  if (!install) co_return std::unexpected(fmt::format("No install path configured for {}", config.id));
  if (config.update.app_id) {
    std::string dir = *install;
    std::string app_id = *config.update.app_id;
    auto updated = co_await run_app_update(std::move(dir), std::move(app_id));
    if (!updated) {
      if (!updated.error().ran) co_return std::unexpected(std::move(updated.error().text));
      co_return std::unexpected(fmt::format("SteamCMD app_update failed: {}", updated.error().text));
    }
  }
  co_return spawn_local(config);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_launch_command(std::string_view command) {
  std::vector<std::string> tokens;
  std::string current;
  char quote = 0;
  // Only ASCII characters steer the scan, so walking bytes is the same as walking characters.
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        tokens.push_back(std::move(current));
        current.clear();
        quote = 0;
      } else {
        current.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (!current.empty()) {
        tokens.push_back(std::move(current));
        current.clear();
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      current.push_back(c);
    }
  }
  if (quote != 0) return std::unexpected("Unclosed quote in command: " + base::quoted_form(command));
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

bool has_path_traversal(std::string_view program) {
  if (!is_absolute_program(program)) return program.find("..") != std::string_view::npos;
  std::size_t start = 0;
  while (start <= program.size()) {
    std::size_t end = start;
    while (end < program.size() && !is_separator(program[end])) ++end;
    if (program.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string_view console_line_level(std::string_view line) {
  if (line.find("ERROR") != std::string_view::npos || line.find("FATAL") != std::string_view::npos) return "ERROR";
  if (line.find("WARN") != std::string_view::npos) return "WARN";
  return "INFO";
}

namespace {

// Starts the server under a keeper of its own (which leads its own session; the server leads its own
// process group, so that a stop reaches what a start script runs) and takes the run into the table.
std::expected<void, std::string> start_under_keeper(keeper::KeeperOptions run) {
  const std::string id = run.server_id;
  auto dir = keeper_socket_dir();
  if (!dir) return std::unexpected(fmt::format("Cannot start the console keeper of {}: no data folder", id));
  auto row = insert_process_row(id, db::unix_now());
  if (!row) return std::unexpected(fmt::format("Cannot record the launch of {}: {}", id, row.error()));
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    delete_process_row(*row);
    return std::unexpected(std::move(text));
  };

  run.socket_dir = *dir;
  run.socket_name = keeper_socket_name(*row);
  auto listener = keeper::listen_unix(run.socket_dir, run.socket_name);
  if (!listener) return fail(os_error(listener.error()));
  platform::SpawnOptions options{keeper_program().string(), keeper::keeper_arguments(run)};
  options.own_session = true;
  options.pass_fds = {listener->get()};
  auto keeper_process = platform::spawn(options);
  listener->reset();  // the keeper holds it now
  if (!keeper_process) {
    ::unlink((run.socket_dir / run.socket_name).c_str());
    return fail(fmt::format("Cannot start the console keeper {}: {}", options.program, os_error(keeper_process.error())));
  }

  auto opened = KeeperLink::open(run.socket_dir, *row, kKeeperStartWait);
  if (!opened) {
    (void)keeper_process->kill();
    return fail(fmt::format("The console keeper of {} did not answer: {}", id, os_error(opened.error())));
  }
  if (const auto* failed = std::get_if<keeper::SpawnFailed>(&opened->greeting)) {
    return fail(os_error(std::error_code(failed->error, std::system_category())));
  }
  const auto* hello = std::get_if<keeper::Hello>(&opened->greeting);
  if (hello == nullptr || hello->server_id != id) {
    (void)keeper_process->kill();
    return fail(fmt::format("The console keeper of {} did not answer: it is busy", id));
  }
  const RunProof proof{hello->pid, hello->start_ticks, static_cast<std::uint32_t>(keeper_process->pid()),
                       platform::process_start_ticks(keeper_process->pid())};
  set_process_running(*row, proof, hello->started_at);
  track_run(id, ProcessEntry{std::move(opened->link), hello->pid, hello->started_at, ServerState::Online, *row, proof});
  return {};  // the keeper process is released: it runs on by itself
}

}  // namespace

std::expected<void, std::string> spawn_local(const ServerConfig& config) {
  const auto& install = config.install_path.current();
  if (!install) return std::unexpected(fmt::format("No install path configured for {}", config.id));
  auto tokens = split_launch_command(config.launch.command);
  if (!tokens) return std::unexpected(fmt::format("Failed to parse launch command for {}: {}", config.id, tokens.error()));
  if (tokens->empty()) return std::unexpected(fmt::format("Empty launch command for {}", config.id));
  const std::string& program = tokens->front();
  if (has_path_traversal(program)) {
    return std::unexpected(
        fmt::format("Launch command for {} contains path traversal in binary: {}", config.id, base::quoted_form(program)));
  }

  keeper::KeeperOptions run;
  run.server_id = config.id;
  run.program = program;
  run.args.assign(tokens->begin() + 1, tokens->end());
  run.working_dir = *install;
  return start_under_keeper(std::move(run));
}

boost::asio::awaitable<std::expected<void, std::string>> launch_process(ServerConfig config) {
  switch (config.launch.type) {
    case LaunchType::remote_ssh:
      co_return co_await launch_ssh(config);
    case LaunchType::steam_cmd_managed:
      co_return co_await launch_steamcmd(config);
    case LaunchType::local_process:
      break;
  }
  co_return spawn_local(config);
}

namespace {

// A stop of this run: the intent goes into its row before the first signal. The keeper runs the stop
// (SIGTERM, SIGKILL kStopGrace later); one that cannot be reached within kKeeperReach leaves it to this
// launcher, on the proven group only.
boost::asio::awaitable<std::expected<void, std::string>> stop_run(std::string id, std::string_view intent) {
  using Clock = std::chrono::steady_clock;
  struct Run {
    std::shared_ptr<KeeperLink> keeper;
    std::int64_t row = 0;
    std::optional<RunProof> proof;
    bool awaiting_keeper = false;
  };
  auto run = process_table().with_lock([&](ProcessTable::Map& map) -> std::optional<Run> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    it->second.state = ServerState::Stopping;
    return Run{it->second.keeper, it->second.row, it->second.proof, it->second.awaiting_keeper};
  });
  if (!run) {
    // A remote run leaves nothing here to stop; saying it stopped would be untrue.
    auto config = registry_get(id);
    if (config && config->launch.type == LaunchType::remote_ssh) {
      co_return std::unexpected(fmt::format("'{}' runs on {}: the launcher starts remote servers but cannot stop them",
                                            id, config->remote.host));
    }
    co_return std::expected<void, std::string>{};
  }
  if (run->row != 0) {
    set_process_intent(run->row, intent);
    set_process_status(run->row, "stopping");
  }
  auto alive = [&] { return run->proof && proof_alive(*run->proof); };
  auto unreachable = [&](int error) {
    return fmt::format("Could not reach the console keeper of '{}': {}", id,
                       os_error(std::error_code(error, std::system_category())));
  };

  // An adopted run whose keeper has not answered yet may still be attached.
  const auto reach_deadline = Clock::now() + kKeeperReach;
  std::shared_ptr<KeeperLink> keeper = run->keeper;
  bool awaiting = run->awaiting_keeper;
  while (!keeper && awaiting && alive() && Clock::now() < reach_deadline) {
    co_await sleep_for(kLinkPoll);
    bool replaced = false;
    keeper = process_table().with_lock([&](ProcessTable::Map& map) -> std::shared_ptr<KeeperLink> {
      auto it = map.find(id);
      if (it == map.end() || it->second.row != run->row) {
        replaced = true;
        return nullptr;
      }
      awaiting = it->second.awaiting_keeper;
      return it->second.keeper;
    });
    if (replaced) co_return std::expected<void, std::string>{};
  }

  bool keeper_stops = false;
  bool own = false;
  // Waited for in vain, or known to be gone.
  int reach_error = keeper ? 0 : awaiting ? ETIMEDOUT : ECONNRESET;
  if (keeper) {
    const auto left = std::max<Clock::duration>(reach_deadline - Clock::now(), kLinkPoll);
    const int error = co_await keeper->signal(SIGTERM, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    keeper_stops = error == 0 || error == ESRCH;
    reach_error = error;
  }
  if (!keeper_stops && (keeper || run->proof)) {
    // Without a whole proof this launcher cannot tell the server from a process that took its pid.
    if (!run->proof || !run->proof->keeper_pid) co_return std::unexpected(unreachable(reach_error));
    auto sent = signal_run(*run->proof, SIGTERM);
    if (!sent && sent.error().value() != ESRCH) co_return std::unexpected(unreachable(reach_error));
    own = true;
  }

  // The stop is about this run: once its exit is collected (or its server is proven gone) it is done,
  // also when a launch has put another run into the entry meanwhile (which it leaves alone).
  auto settle = [&](bool stopped) {
    const bool lives = !stopped && alive();
    return process_table().with_lock([&](ProcessTable::Map& map) {
      auto it = map.find(id);
      if (it == map.end() || it->second.row != run->row) return true;
      // A keeper that could not be reached hands over the exit later; the proof tells the end now.
      if (!stopped && ((it->second.keeper && !own) || lives)) return false;
      it->second.state = ServerState::Offline;
      return true;
    });
  };
  const auto deadline = Clock::now() + kStopDeadline;
  for (;;) {
    co_await sleep_for(kStopPoll);
    if (settle(false)) co_return std::expected<void, std::string>{};
    if (Clock::now() >= deadline) break;
  }

  if (keeper_stops) {
    const int error = co_await keeper->signal(SIGKILL);
    // A server that has ended meanwhile, or whose keeper is gone, needs no kill.
    if (error != 0 && error != ESRCH && error != ECONNRESET) {
      if (!run->proof) co_return std::unexpected(os_error(std::error_code(error, std::system_category())));
      own = true;
    }
  }
  if (own) {
    auto killed = signal_run(*run->proof, SIGKILL);
    if (!killed && killed.error().value() != ESRCH) co_return std::unexpected(os_error(killed.error()));
  }
  // Offline without waiting for the exit; the keeper still hands it over.
  settle(true);
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> stop_process(std::string id) {
  co_return co_await stop_run(std::move(id), kIntentStop);
}

boost::asio::awaitable<std::expected<void, std::string>> restart(std::string id, std::string user_id) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t row = process_table().with_lock([&](ProcessTable::Map& map) -> std::int64_t {
    auto it = map.find(id);
    return it == map.end() ? 0 : it->second.row;
  });
  // Once this launcher is past the stop the restart is its own to finish or fail: a later launcher does
  // not read the row as a cut restart.
  auto done = [row](std::expected<void, std::string> result) {
    if (row != 0) set_process_intent(row, kIntentStop);
    return result;
  };
  std::string stopping = id;
  if (auto stopped = co_await stop_run(std::move(stopping), kIntentRestart); !stopped) co_return done(std::move(stopped));
  const auto deadline = Clock::now() + kRestartDeadline;
  for (;;) {
    co_await sleep_for(kRestartPoll);
    auto state = process_state(id);
    if (state == ServerState::Offline || state == ServerState::Crashed || state == ServerState::Unknown) break;
    if (Clock::now() >= deadline) co_return done(std::unexpected(std::string("Server did not stop within 15 seconds")));
  }
  auto config = registry_get(id);
  if (!config) co_return done(std::unexpected(fmt::format("Server '{}' not found", id)));
  auto claim = claim_launch(id);
  if (!claim) co_return done(std::unexpected(std::move(claim.error())));
  db::record_audit(user_id, db::audit::kServerRestart, id, std::nullopt);
  auto launched = co_await launch_process(std::move(*config));
  co_return done(std::move(launched));
}

}  // namespace quilm::server
