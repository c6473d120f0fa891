/*
 * Writes a status record as JSON and emits it as an event. emit_server_status gets its payload
 * from serialize_server_status, which lets write_server_status fill a fresh writer; the latter can
 * also be called directly to add the object to a larger document.
 */
#include "monitor/status.h"

#include "base/json_write.h"
#include "core/events.h"

namespace quilm::monitor {

void write_state_field(base::json::Writer& w, server::ServerState state) {
  w.field("state", server::server_state_wire(state));
}

void write_server_status(base::json::Writer& w, const ServerStatus& status) {
  // The chain breaks after "id" so that write_state_field can put "state" second, keeping the key
  // order.
  w.begin_object().field("id", status.id);
  write_state_field(w, status.state);
  w.field("playerCount", status.player_count)
      .field("maxPlayers", status.max_players)
      .field("uptimeSecs", status.uptime_secs)
      .field("cpuPercent", status.cpu_percent)
      .field("ramMb", status.ram_mb)
      .field("version", status.version)
      .field("lastChecked", status.last_checked)
      .field("accentColor", status.accent_color)
      .field("updateAvailable", status.update_available)
      .end_object();
}

std::string serialize_server_status(const ServerStatus& status) {
  base::json::Writer w;
  write_server_status(w, status);
  return w.take();
}

void emit_server_status(const ServerStatus& status) {
  core::emit_event(kServerStatusEvent, serialize_server_status(status));
}

}  // namespace quilm::monitor
