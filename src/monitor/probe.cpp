/*
 * Keeps the replaceable status probe and supplies the default one, which combines the process
 * table, the tick's samples and the update cache into one status event. Callers get a copy of the
 * installed probe, so replacing it affects later requests and not a copy already in use.
 */
#include "monitor/probe.h"

#include <mutex>
#include <utility>

#include "db/database.h"
#include "updater/update_cache.h"

namespace quilm::monitor {
namespace {

std::mutex probe_mutex;
// Callers must hold probe_mutex for as long as they use the returned reference.
StatusProbe& installed_probe() {
  static StatusProbe probe;
  return probe;
}

}  // namespace

void set_status_probe(StatusProbe probe) {
  std::lock_guard lock(probe_mutex);
  installed_probe() = std::move(probe);
}

StatusProbe current_status_probe() {
  std::lock_guard lock(probe_mutex);
  if (installed_probe()) return installed_probe();
  return process_table_probe;
}

ServerStatus process_table_status(const server::ServerConfig& config, const ProcessSampleMap& samples,
                                  std::int64_t now) {
  ServerStatus status;
  status.id = config.id;
  auto info = server::process_info(config.id);
  status.state = info ? info->state : server::ServerState::Unknown;
  auto sample = samples.find(config.id);
  status.cpu_percent = sample != samples.end() ? sample->second.cpu_percent : 0.0f;
  status.ram_mb = sample != samples.end() ? static_cast<std::uint32_t>(sample->second.memory_mb) : 0u;
  if (status.state == server::ServerState::Online && info) {
    // A wall clock set back cannot wrap the unsigned result: started at 1000 and now 990 gives
    // -10, stored as 0.
    std::int64_t up = now - info->started_at;
    status.uptime_secs = up > 0 ? static_cast<std::uint64_t>(up) : 0u;
  }
  status.last_checked = now;
  status.update_available = updater::update_cache().get(config.id);
  return status;
}

boost::asio::awaitable<void> process_table_probe(const server::ServerConfig& config, const ProcessSampleMap& samples) {
  emit_server_status(process_table_status(config, samples, db::unix_now()));
  co_return;
}

}  // namespace quilm::monitor
