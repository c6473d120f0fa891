#pragma once
// The status record of one managed server and the "server-status" event that carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/process_table.h"

namespace quilm::base::json {
class Writer;
}

namespace quilm::monitor {

struct ServerStatus {
  std::string id;
  server::ServerState state = server::ServerState::Unknown;
  std::uint32_t player_count = 0;
  std::uint32_t max_players = 0;
  std::optional<std::uint64_t> uptime_secs;
  std::optional<float> cpu_percent;
  std::optional<std::uint32_t> ram_mb;
  std::optional<std::string> version;
  std::int64_t last_checked = 0;
  std::optional<std::string> accent_color;
  bool update_available = false;
};

inline constexpr std::string_view kServerStatusEvent = "server-status";
inline constexpr std::string_view kSystemMetricsEvent = "system-metrics";

// The key "state" and its wire value; shared with the server list rows.
void write_state_field(base::json::Writer& w, server::ServerState state);

// {"id","state","playerCount","maxPlayers","uptimeSecs","cpuPercent","ramMb","version","lastChecked",
//  "accentColor","updateAvailable"}, compact, absent values (and a non-finite cpuPercent) as null.
std::string serialize_server_status(const ServerStatus& status);
void write_server_status(base::json::Writer& w, const ServerStatus& status);

// Emits "server-status" with the status to every listener.
void emit_server_status(const ServerStatus& status);

}  // namespace quilm::monitor
