#pragma once
// The status probe of every monitor tick: the run state from the process table, the process figures
// from the tick's samples, and for an online server the player counts (and for txAdmin the version)
// from the query its monitor type selects. Every error inside a probe is dropped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "monitor/metrics.h"
#include "monitor/probe_a2s.h"
#include "monitor/status.h"
#include "server/definitions.h"

namespace quilm::monitor {

// What the network query of one server gives.
struct ProbeResult {
  std::uint32_t players = 0;
  std::uint32_t max_players = 0;
  std::optional<std::string> version;

  bool operator==(const ProbeResult&) const = default;
};

// The query of the server's monitor type against `host`; a type whose port is not set asks nothing.
// Failures give 0, 0 and no version (txAdmin: each of its two reads on its own).
boost::asio::awaitable<ProbeResult> query_server(const server::ServerConfig& config, const std::string& host);

// Builds the server's ServerStatus (querying it only when its process-table state is online) and
// emits it as "server-status". Never fails.
boost::asio::awaitable<ServerStatus> probe_status(const server::ServerConfig& config, const ProcessSampleMap& samples);
boost::asio::awaitable<void> probe_server_status(const server::ServerConfig& config, const ProcessSampleMap& samples);

// Makes the monitor loop use probe_server_status.
void install_status_probes();

// One element of get_player_list's answer.
struct PlayerRow {
  std::string name;
  std::string id;
  std::optional<std::uint64_t> playtime_secs;
  std::optional<std::uint32_t> ping_ms;
};

// {"name","id","playtimeSecs","pingMs"} for each row.
std::string serialize_player_rows(const std::vector<PlayerRow>& rows);

// The player rows of a catalogued server, else "Server not found: {id}" (the caller checks the sign-in). No query
// yields per-player rows, so the list is empty; a source-query server still gets its A2S_INFO query
// (remote.host as it is, queryPort or 27015), whose counts are not used.
boost::asio::awaitable<std::expected<std::vector<PlayerRow>, std::string>> player_list(std::string server_id);

}  // namespace quilm::monitor
