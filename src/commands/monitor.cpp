/*
 * Takes one-off readings of the machine, of one server's process and of its players, each for a
 * signed-in user, and returns them as JSON.
 */
#include "commands/monitor.h"

#include "monitor/metrics.h"
#include "monitor/probes.h"
#include "monitor/status.h"
#include "panel/gates.h"
#include "server/process_table.h"

namespace quilm::commands {

core::CommandResult get_metrics() {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(user.error());
  monitor::HostInfo host;
  auto disks = monitor::list_disks();
  return core::Json{monitor::serialize_system_metrics(monitor::system_sample(host, disks))};
}

core::CommandResult get_server_status(const std::string& id) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(user.error());
  monitor::ServerStatus status;
  status.id = id;
  status.state = server::process_state(id);
  // Zero stays the answer when the server is not running or its process cannot be sampled; neither
  // case is an error.
  status.cpu_percent = 0.0f;
  status.ram_mb = 0;
  if (auto pid = server::find_running(id)) {
    monitor::ProcessInfoSet processes;
    // The process may end between the lookup and the sample, so the sample can be missing even
    // with a pid at hand.
    if (auto sample = monitor::process_sample(processes, *pid)) {
      status.cpu_percent = sample->cpu_percent;
      status.ram_mb = static_cast<std::uint32_t>(sample->memory_mb);
    }
  }
  status.last_checked = monitor::source_now({});
  return core::Json{monitor::serialize_server_status(status)};
}

// By value, as the coroutine may need the id after the caller's string is gone.
core::AsyncCommandResult get_player_list(std::string server_id) {
  if (auto user = panel::current_user_id(); !user) co_return std::unexpected(std::move(user.error()));
  auto list = monitor::player_list(std::move(server_id));
  auto rows = co_await std::move(list);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return core::Json{monitor::serialize_player_rows(*rows)};
}

}  // namespace quilm::commands
