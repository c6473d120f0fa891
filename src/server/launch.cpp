#include "server/launch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/json_write.h"
#include "base/os_error.h"
#include "base/quoted_form.h"
#include "base/utf8.h"
#include "core/events.h"
#include "core/runtime.h"
#include "db/database.h"
#include "platform/process.h"
#include "server/app_update.h"
#include "server/console_lines.h"
#include "server/definitions.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "server/ssh_args.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 8192;
constexpr auto kWatchInterval = 2s;
constexpr auto kStopPoll = 250ms;
constexpr auto kStopDeadline = 10s;
constexpr auto kRestartPoll = 200ms;
constexpr auto kRestartDeadline = 15s;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Reads a pipe line by line (ConsoleLineSplitter) until the end of the stream or a read error.
template <typename OnLine>
asio::awaitable<void> read_lines(platform::UniqueFd fd, OnLine on_line) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::array<char, kReadBuffer> buffer;
  ConsoleLineSplitter splitter;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    for (const auto& line : splitter.feed(std::string_view(buffer.data(), n))) on_line(line);
    if (ec) break;
  }
  if (auto last = splitter.finish()) on_line(*last);
}

asio::awaitable<void> read_stdout(platform::UniqueFd fd, std::string id) {
  const std::string event = "server-log-" + id;
  co_await read_lines(std::move(fd), [&](const std::string& line) {
    db::insert_server_log(id, console_line_level(line), line);
    core::emit_event(event, base::json::quote(line));
  });
}

asio::awaitable<void> read_stderr(platform::UniqueFd fd, std::string id) {
  co_await read_lines(std::move(fd), [&](const std::string& line) { db::insert_server_log(id, "ERROR", line); });
}

// Whether the entry's child has exited (an entry without a child counts as exited). A failed test reads
// as still running. A child seen to have exited is released.
bool child_exited(ProcessEntry& entry) {
  if (!entry.child) return true;
  auto tested = entry.child->try_wait();
  if (!tested || !tested->has_value()) return false;
  entry.child.reset();
  return true;
}

asio::awaitable<void> watch_exit(std::string id) {
  for (;;) {
    co_await sleep_for(kWatchInterval);
    bool done = process_table().with_lock([&](ProcessTable::Map& map) {
      auto it = map.find(id);
      if (it == map.end()) return true;
      ProcessEntry& entry = it->second;
      switch (entry.state) {
        case ServerState::Online:
        case ServerState::Starting:
          if (!child_exited(entry)) return false;
          entry.state = ServerState::Crashed;
          return true;
        case ServerState::Stopping:
          if (!child_exited(entry)) return false;
          entry.state = ServerState::Offline;
          return true;
        default:
          return true;
      }
    });
    if (done) co_return;
  }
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
asio::awaitable<std::expected<void, std::string>> run_checked(platform::SpawnOptions options, OnFailure on_failure) {
  auto output = co_await platform::run_program(std::move(options));
  if (!output) co_return std::unexpected(os_error(output.error()));
  if (!output->status.success()) co_return std::unexpected(on_failure(base::utf8_lossy(output->err)));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> launch_ssh(const ServerConfig& config) {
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

asio::awaitable<std::expected<void, std::string>> launch_steamcmd(const ServerConfig& config) {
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

  // A group of its own, so that a stop reaches the processes that a start script runs.
  platform::SpawnOptions options{program, std::vector<std::string>(tokens->begin() + 1, tokens->end()),
                                 std::filesystem::path(*install), true, true};
  auto child = platform::spawn(options);
  if (!child) return std::unexpected(os_error(child.error()));
  const auto pid = static_cast<std::uint32_t>(child->pid());

  core::spawn(read_stdout(child->take_stdout(), config.id));
  core::spawn(read_stderr(child->take_stderr(), config.id));
  core::spawn(watch_exit(config.id));

  process_table().with_lock([&](ProcessTable::Map& map) {
    // A replaced entry's child is released, not killed.
    map.insert_or_assign(config.id, ProcessEntry{std::move(*child), pid, db::unix_now(), ServerState::Online});
  });
  return {};
}

asio::awaitable<std::expected<void, std::string>> launch_process(ServerConfig config) {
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

asio::awaitable<std::expected<void, std::string>> stop_process(std::string id) {
  using Clock = std::chrono::steady_clock;
  bool found = process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    ProcessEntry& entry = it->second;
    entry.state = ServerState::Stopping;
    // Only a child not yet seen to exit is asked: a collected child's pid may belong to another process.
    if (entry.pid && entry.child && !entry.child->exit_status()) (void)entry.child->terminate();
    return true;
  });
  if (!found) co_return std::expected<void, std::string>{};

  const auto deadline = Clock::now() + kStopDeadline;
  for (;;) {
    co_await sleep_for(kStopPoll);
    enum class Poll { Done, Running };
    Poll poll = process_table().with_lock([&](ProcessTable::Map& map) {
      auto it = map.find(id);
      if (it == map.end()) return Poll::Done;
      if (!child_exited(it->second)) return Poll::Running;
      it->second.state = ServerState::Offline;
      return Poll::Done;
    });
    if (poll == Poll::Done) co_return std::expected<void, std::string>{};
    if (Clock::now() >= deadline) break;
  }

  co_return process_table().with_lock([&](ProcessTable::Map& map) -> std::expected<void, std::string> {
    auto it = map.find(id);
    if (it == map.end()) return {};
    ProcessEntry& entry = it->second;
    if (entry.child && !entry.child->exit_status()) {
      if (auto killed = entry.child->kill(); !killed) return std::unexpected(os_error(killed.error()));
      // Released now; it is collected in the background once it has gone.
      entry.child.reset();
    }
    entry.state = ServerState::Offline;
    return {};
  });
}

asio::awaitable<std::expected<void, std::string>> restart(std::string id, std::string user_id) {
  using Clock = std::chrono::steady_clock;
  if (auto stopped = co_await stop_process(id); !stopped) co_return stopped;
  const auto deadline = Clock::now() + kRestartDeadline;
  for (;;) {
    co_await sleep_for(kRestartPoll);
    auto state = process_state(id);
    if (state == ServerState::Offline || state == ServerState::Crashed || state == ServerState::Unknown) break;
    if (Clock::now() >= deadline) co_return std::unexpected(std::string("Server did not stop within 15 seconds"));
  }
  auto config = registry_get(id);
  if (!config) co_return std::unexpected(fmt::format("Server '{}' not found", id));
  auto claim = claim_launch(id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  db::record_audit(user_id, db::audit::kServerRestart, id, std::nullopt);
  co_return co_await launch_process(std::move(*config));
}

}  // namespace quilm::server
