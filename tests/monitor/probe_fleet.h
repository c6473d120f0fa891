/*
 * Builds server configurations whose ports lead to fakes owned by the same object, together with
 * the result a probe of each should give. The constructor scripts the HTTP answers, then fills two
 * parallel vectors, one of configurations and one of expectations. install() afterwards publishes
 * the configurations to process-wide state: registry, process table and credential store. Keep the
 * object alive while probes run, because the ports in the configurations are those of its fakes.
 */
#pragma once
// Eleven catalogued servers, one per query route, each pointed at a loopback fake; the last one's A2S
// responder is silent. Used by the monitor-tick test and the tick benchmark.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/probe_fakes.h"
#include "monitor/probes.h"
#include "platform/credential_store.h"
#include "remote/rcon_password.h"
#include "server/definitions.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "support/test_registry.h"
#include "support/fake_credential_store.h"
#include "support/caches.h"

namespace quilm::testing {

inline server::ServerConfig probe_config(std::string id, server::MonitorType type) {
  server::ServerConfig config;
  config.id = std::move(id);
  // Copied from config.id because the parameter id has already been moved from.
  config.display_name = config.id;
  config.monitor.type = type;
  return config;
}

// Puts an entry for the server into the process table.
inline void set_process_state(const std::string& id, server::ServerState state, std::int64_t started_at) {
  server::process_table().with_lock([&](server::ProcessTable::Map& map) {
    // operator[] creates a missing entry; on an existing one just these two fields change, so
    // other fields keep what an earlier test left.
    auto& entry = map[id];
    entry.state = state;
    entry.started_at = started_at;
  });
}

// Whole seconds since the Unix epoch, the unit the tests use for started_at.
inline std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One expected outcome of the fleet's probes.
struct FleetExpectation {
  std::string id;
  std::uint32_t players = 0;
  // Stays 0 where the route's answer carries no maximum, as with the REST counts.
  std::uint32_t max_players = 0;
  std::optional<std::string> version;
};

class ProbeFleet {
 public:
  ProbeFleet()
      : a2s_(A2sMode::full, A2sInfo{.players = 6, .max_players = 32}),
        challenged_(A2sMode::challenge, A2sInfo{.players = 11, .max_players = 64}),
        silent_(A2sMode::silent),
        minecraft_(MinecraftRconOptions{.password = "mc-pw"}) {
    using server::MonitorType;
    // The player counts differ from path to path (2, 3, 4, 5 and 8), so a probe that asks the
    // wrong path shows up as a wrong number.
    http_.answer("/players.json", {200, R"([{"id":1},{"id":2}])"});
    http_.answer("/info.json", {200, R"({"vars":{"sv_maxClients":"+48"},"server":"FXServer v7290"})"});
    http_.answer("/v1/api/players", {200, R"({"players":[{"name":"a"},{"name":"b"},{"name":"c"}]})"});
    http_.answer("/api/player/list", {200, R"([1,2,3,4])"});
    http_.answer("/api/players", {200, R"({"playerCount":5})"});
    http_.answer("/custom/count", {200, R"({"count":8})"});

    // Pushes to both vectors at once, which keeps configs_[i] and expected_[i] about the same
    // server; callers pair them by index.
    auto add = [&](server::ServerConfig config, FleetExpectation expected) {
      configs_.push_back(std::move(config));
      expected_.push_back(std::move(expected));
    };
    auto txadmin = probe_config("fivem", MonitorType::txadmin_api);
    // This route takes its HTTP port from the console settings, not from the monitor's.
    txadmin.rcon.port = http_.port();
    add(txadmin, {"fivem", 2, 48, "FXServer v7290"});
    auto source = probe_config("gmod", MonitorType::source_query);
    source.monitor.query_port = a2s_.port();
    add(source, {"gmod", 6, 32});
    auto vrising = probe_config("vrising", MonitorType::vrising_api);
    vrising.monitor.query_port = challenged_.port();
    add(vrising, {"vrising", 11, 64});
    auto valheim = probe_config("valheim", MonitorType::valheim_api);
    valheim.monitor.query_port = a2s_.port();
    add(valheim, {"valheim", 6, 32});
    auto minecraft = probe_config("minecraft", MonitorType::minecraft_rcon);
    minecraft.rcon.port = 1;  // the monitor's own port comes first
    minecraft.monitor.rcon_port = minecraft_.port();
    add(minecraft, {"minecraft", 3, 20});
    auto csmm_query = probe_config("7dtd", MonitorType::csmm_api);
    // With both ports set the A2S answer (6 of 32) is expected, not the 4 players the REST list
    // would give.
    csmm_query.monitor.query_port = a2s_.port();
    csmm_query.monitor.api_port = http_.port();
    add(csmm_query, {"7dtd", 6, 32});
    auto csmm_rest = probe_config("7dtd-rest", MonitorType::csmm_api);
    // Without a query port the same monitor type falls back to the REST list: four array elements,
    // no maximum.
    csmm_rest.monitor.api_port = http_.port();
    add(csmm_rest, {"7dtd-rest", 4, 0});
    auto palworld = probe_config("palworld", MonitorType::palworld_rest);
    palworld.monitor.api_port = http_.port();
    add(palworld, {"palworld", 3, 0});
    auto rest = probe_config("rust", MonitorType::rest_api);
    // No endpoint is set, so the default /api/players is expected to answer with 5; the next entry
    // overrides the path and gets 8.
    rest.monitor.api_port = http_.port();
    add(rest, {"rust", 5, 0});
    auto custom = probe_config("ark", MonitorType::rest_api);
    custom.monitor.api_port = http_.port();
    custom.monitor.player_count_endpoint = "/custom/count";
    add(custom, {"ark", 8, 0});
    auto silent = probe_config("silent", MonitorType::source_query);
    silent.monitor.query_port = silent_.port();
    add(silent, {"silent", 0, 0});
  }

  // Registry, process table (every server online) and the console passwords of the fleet.
  void install(std::int64_t started_at) {
    server::RegistryMap map;
    // Copies each configuration, so configs_ stays intact for configs() after the map is moved
    // away.
    for (const auto& config : configs_) map.emplace(config.id, config);
    testing::install_registry(std::move(map));
    for (const auto& config : configs_) set_process_state(config.id, server::ServerState::Online, started_at);
    auto store = std::make_shared<testing::FakeCredentialStore>();
    (void)store->write(remote::kRconService, "minecraft", "mc-pw");
    (void)store->write(remote::kRconService, "palworld", "pal-pw");
    testing::install_credential_store(store);
    // Emptied after the new store is in place, so that a password cached from an earlier store is
    // not used for the same id.
    testing::clear_rcon_password_cache();
  }

  const std::vector<server::ServerConfig>& configs() const { return configs_; }
  const std::vector<FleetExpectation>& expected() const { return expected_; }
  FakeHttpServer& http() { return http_; }
  FakeMinecraftRcon& minecraft() { return minecraft_; }

 private:
  // The fakes are initialised before the constructor body runs, so their ports are already known
  // when the configurations are built.
  FakeHttpServer http_;
  FakeA2sServer a2s_;
  FakeA2sServer challenged_;
  FakeA2sServer silent_;
  FakeMinecraftRcon minecraft_;
  std::vector<server::ServerConfig> configs_;
  std::vector<FleetExpectation> expected_;
};

}  // namespace quilm::testing
