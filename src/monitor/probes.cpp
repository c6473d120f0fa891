/*
 * Turns a server's configuration into a status record and sends it out. probe_server_status takes
 * the record from probe_status, which starts from the process table and, only for an online
 * server, adds what query_server learns over the network. query_server picks the protocol by
 * monitor type and reduces each outcome to a ProbeResult, with zeros for a failure. Console
 * passwords are read on the blocking pool before the query that needs them. player_list stands
 * apart: it looks the server up in the registry itself.
 */
#include "monitor/probes.h"


#include <fmt/format.h>

#include "base/json_write.h"
#include "core/runtime.h"
#include "db/database.h"
#include "monitor/probe.h"
#include "monitor/probe_http.h"
#include "monitor/probe_rcon.h"
#include "remote/rcon_password.h"
#include "server/registry.h"
#include "updater/update_cache.h"

namespace quilm::monitor {

namespace {

using server::MonitorType;

// The error text ends here: a failed query looks the same as a server reporting 0 of 0.
ProbeResult from_counts(const std::expected<PlayerCounts, std::string>& counts) {
  if (!counts) return {};
  return ProbeResult{counts->players, counts->max_players, std::nullopt};
}

// These endpoints yield one number, so the maximum stays 0.
ProbeResult from_count(const std::expected<std::uint32_t, std::string>& count) {
  return ProbeResult{count.value_or(0), 0, std::nullopt};
}

std::string rest_base(const std::string& host, std::uint16_t port) { return fmt::format("http://{}:{}", host, port); }

// The stored console password; a miss asks the credential store, so it runs on the blocking pool.
std::optional<std::string> read_console_password(const std::string& id) { return remote::rcon_password(id); }

}  // namespace

// Both arguments are references used across awaits, so the caller must keep them alive until the
// result is there.
boost::asio::awaitable<ProbeResult> query_server(const server::ServerConfig& config, const std::string& host) {
  // Each query is named before it is awaited: no owning temporary inside a co_await expression.
  const auto& monitor = config.monitor;
  switch (monitor.type) {
    case MonitorType::txadmin_api: {
      ProbeResult result;
      auto players = fetch_txadmin_players(host, config.rcon.port);
      // An awaitable can only be moved, so a named one needs std::move to be awaited.
      result.players = co_await std::move(players);
      // Starts after the players read has ended, whether or not that worked. With 5 seconds for
      // each request, a silent server can hold this case for about 10.
      auto read_info = fetch_txadmin_info(host, config.rcon.port);
      auto info = co_await std::move(read_info);
      result.max_players = info.max_players;
      result.version = std::move(info.version);
      co_return result;
    }
    case MonitorType::source_query:
    case MonitorType::vrising_api:
    case MonitorType::valheim_api: {
      if (!monitor.query_port) co_return ProbeResult{};
      auto query = query_a2s_info(host, *monitor.query_port);
      co_return from_counts(co_await std::move(query));
    }
    case MonitorType::minecraft_rcon: {
      // The monitor's own port overrides the general RCON port.
      std::uint16_t port = monitor.rcon_port.value_or(config.rcon.port);
      // Captures `config` by reference; this works because the coroutine stays suspended, with the
      // caller's object alive, until the pool has run the read.
      auto read_password = [&config] { return read_console_password(config.id); };
      auto password = co_await core::spawn_blocking(std::move(read_password));
      auto query = query_minecraft_list(host, port, std::move(password));
      co_return from_counts(co_await std::move(query));
    }
    case MonitorType::csmm_api: {
      // The query port takes precedence. If that query fails the result is zeros; the REST
      // endpoint is not tried even when api_port is set.
      if (monitor.query_port) {
        auto query = query_a2s_info(host, *monitor.query_port);
        co_return from_counts(co_await std::move(query));
      }
      if (!monitor.api_port) co_return ProbeResult{};
      auto fetch = fetch_rest_player_count(rest_base(host, *monitor.api_port),
                                           monitor.player_count_endpoint.value_or("/api/player/list"));
      co_return from_count(co_await std::move(fetch));
    }
    case MonitorType::palworld_rest: {
      // A missing port falls back to 8212 here, whereas rest_api gives up without one.
      std::uint16_t port = monitor.api_port.value_or(kPalworldDefaultPort);
      auto read_password = [&config] { return read_console_password(config.id); };
      auto password = co_await core::spawn_blocking(std::move(read_password));
      auto fetch = fetch_palworld_players(host, port, std::move(password));
      co_return ProbeResult{co_await std::move(fetch), 0, std::nullopt};
    }
    case MonitorType::rest_api: {
      if (!monitor.api_port) co_return ProbeResult{};
      auto fetch = fetch_rest_player_count(rest_base(host, *monitor.api_port),
                                           monitor.player_count_endpoint.value_or("/api/players"));
      co_return from_count(co_await std::move(fetch));
    }
  }
  // Reached only by a monitor type that has no case above, which gets zeros and no query.
  co_return ProbeResult{};
}

boost::asio::awaitable<ServerStatus> probe_status(const server::ServerConfig& config, const ProcessSampleMap& samples) {
  ServerStatus status = process_table_status(config, samples, db::unix_now());
  if (status.state == server::ServerState::Online) {
    // An empty remote host means the server runs on this machine, so the loopback address is
    // queried.
    const std::string host = config.remote.host.empty() ? std::string("127.0.0.1") : config.remote.host;
    auto result = co_await query_server(config, host);
    status.player_count = result.players;
    status.max_players = result.max_players;
    status.version = std::move(result.version);
    // Stamped again because the query may have taken seconds since process_table_status was given
    // its time.
    status.last_checked = db::unix_now();
    // Read from the cache for online servers only; for the others the value from
    // process_table_status stands.
    status.update_available = updater::update_cache().get(config.id);
  }
  co_return status;
}

boost::asio::awaitable<void> probe_server_status(const server::ServerConfig& config, const ProcessSampleMap& samples) {
  auto status = co_await probe_status(config, samples);
  emit_server_status(status);
}

void install_status_probes() { set_status_probe(probe_server_status); }

std::string serialize_player_rows(const std::vector<PlayerRow>& rows) {
  base::json::Writer w;
  w.begin_array();
  for (const auto& row : rows) {
    w.begin_object()
        .field("name", row.name)
        .field("id", row.id)
        .field("playtimeSecs", row.playtime_secs)
        .field("pingMs", row.ping_ms)
        .end_object();
  }
  w.end_array();
  return w.take();
}

boost::asio::awaitable<std::expected<std::vector<PlayerRow>, std::string>> player_list(std::string server_id) {
  auto config = server::registry_get(server_id);
  // An unknown id is the only error this function returns; a failed query below does not change
  // the answer.
  if (!config) co_return std::unexpected(fmt::format("Server not found: {}", server_id));
  if (config->monitor.type == MonitorType::source_query) {
    auto query = query_a2s_info(config->remote.host, config->monitor.query_port.value_or(kA2sDefaultPort));
    // The result is dropped, but the caller still waits for it: up to the 3-second reply limit,
    // plus the time to open the socket.
    auto ignored = co_await std::move(query);
    (void)ignored;
  }
  co_return std::vector<PlayerRow>{};
}

}  // namespace quilm::monitor
