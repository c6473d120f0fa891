/*
 * Checks the path from a server's configuration to the status that is sent out. The first tests
 * call query_server, which picks a protocol by monitor type and returns the player counts. The
 * next go through probe_status, which combines that result with the process table, the resource
 * samples and the update cache. The last ones look at the emitted event and at the JSON text of
 * player rows. Several of these sources are process-wide, so a test sets up its own entries before
 * probing.
 */
#include "monitor/probes.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "core/events.h"
#include "monitor/loop_fixture.h"
#include "monitor/probe_fleet.h"
#include "updater/update_cache.h"
#include "seams/http_seams.h"
#include "support/fake_credential_store.h"
#include "support/caches.h"

namespace quilm::monitor {
namespace {

using server::MonitorType;
using server::ServerState;
using testing::A2sMode;
using testing::FakeA2sServer;
using testing::FakeHttpServer;
using testing::probe_config;
using testing::run_on_runtime;
using testing::set_process_state;

TEST(QueryServer, EveryMonitorTypeTakesItsRoute) {
  testing::ProbeFleet fleet;
  // Must come before the queries: the console passwords are looked up in the store it installs.
  fleet.install(testing::unix_seconds());
  for (std::size_t i = 0; i < fleet.configs().size(); ++i) {
    const auto& expected = fleet.expected()[i];
    // Servers are queried one after another, so the silent one holds up nothing but its own turn,
    // the last.
    auto got = run_on_runtime(query_server(fleet.configs()[i], "127.0.0.1"));
    EXPECT_EQ(got, (ProbeResult{expected.players, expected.max_players, expected.version})) << expected.id;
  }
  // Stored passwords: the Minecraft console got its own, Palworld basic authorisation with "admin".
  EXPECT_EQ(fleet.minecraft().packets().at(0).body, "mc-pw");
  // Without this flag the loop below would pass even if no Palworld request had been made. The
  // HTTP fake serves several routes, hence the filter by path.
  bool palworld_seen = false;
  for (const auto& request : fleet.http().requests()) {
    if (request.path != "/v1/api/players") continue;
    palworld_seen = true;
    EXPECT_EQ(request.authorization, "Basic YWRtaW46cGFsLXB3");  // admin:pal-pw
  }
  EXPECT_TRUE(palworld_seen);
}

// A type whose port is not configured must return an empty result without trying some other port.
// The two fakes are there to record traffic that should not happen.
TEST(QueryServer, MissingPortsMeanNoTraffic) {
  FakeA2sServer a2s;
  FakeHttpServer http;
  http.answer("/api/players", {200, R"({"count":3})"});
  const std::vector<MonitorType> types = {MonitorType::source_query, MonitorType::vrising_api,
                                          MonitorType::valheim_api, MonitorType::csmm_api, MonitorType::rest_api};
  for (auto type : types) {
    auto config = probe_config("s", type);
    config.rcon.port = http.port();  // not a port these types use
    EXPECT_EQ(run_on_runtime(query_server(config, "127.0.0.1")), ProbeResult{}) << static_cast<int>(type);
  }
  EXPECT_TRUE(a2s.requests().empty());
  EXPECT_TRUE(http.requests().empty());

  // Without a stored password the Minecraft console still gets an (empty) authentication packet.
  testing::install_credential_store(std::make_shared<testing::FakeCredentialStore>());
  // Needed after swapping the store, so that a password cached earlier cannot turn up in the
  // packet checked below.
  testing::clear_rcon_password_cache();
  testing::FakeMinecraftRcon console;
  auto minecraft = probe_config("mc", MonitorType::minecraft_rcon);
  // The reverse of the fleet's Minecraft entry, where the monitor's own port is set and wins.
  minecraft.rcon.port = console.port();  // no monitor.rconPort: the console port
  EXPECT_EQ(run_on_runtime(query_server(minecraft, "127.0.0.1")), (ProbeResult{3, 20, std::nullopt}));
  // Stops the test before the element accesses below if nothing was recorded.
  ASSERT_FALSE(console.packets().empty());
  EXPECT_EQ(console.packets()[0].type, 3);
  EXPECT_EQ(console.packets()[0].body, "");
}

TEST(QueryServer, PalworldWithoutApiPortAsksPort8212) {
  FakeHttpServer http;
  http.answer("/v1/api/players", {200, R"({"players":[{"name":"a"}]})"});
  // Sends connections for this host name to the fake's free port, so the test need not occupy 8212
  // itself.
  seams::route_host_to_loopback("palworld.test", http.port());
  testing::install_credential_store(std::make_shared<testing::FakeCredentialStore>());
  testing::clear_rcon_password_cache();
  auto config = probe_config("pal", MonitorType::palworld_rest);
  auto got = run_on_runtime(query_server(config, "palworld.test"));
  // Removed before the checks, because a failing ASSERT returns early and would leave the route in
  // place for later tests.
  seams::remove_route("palworld.test");
  EXPECT_EQ(got, (ProbeResult{1, 0, std::nullopt}));
  auto seen = http.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The Host header names the port the probe asked for, not the one it was led to, which is how
  // the default becomes visible.
  EXPECT_EQ(seen[0].host, "palworld.test:8212");
  EXPECT_EQ(seen[0].authorization, std::nullopt);  // no stored password
}

// State, samples and the update flag are reported whatever the state; players and uptime appear
// just for an online server. A server without a process-table entry counts as Unknown.
TEST(ProbeStatus, OnlyOnlineServersAreQueried) {
  testing::install_credential_store(std::make_shared<testing::FakeCredentialStore>());
  const std::int64_t now = testing::unix_seconds();
  struct Case {
    const char* name;
    std::optional<ServerState> entry;  // none: no process-table entry
    std::int64_t started_at;
    std::optional<ProcessSample> sample;
    bool update;
    // Expected:
    ServerState state;
    std::uint32_t players, max_players;
    // Empty means that no uptime may be reported. Otherwise it is the lower bound, with 5 s of
    // slack above it.
    std::optional<std::uint64_t> uptime_at_least;
    float cpu;
    std::uint32_t ram;
    std::size_t requests;
  };
  // A start time in the future must give an uptime of about 0: now - (now + 1000) is -1000, which
  // would become a huge number in an unsigned field. The 250.0 row shows that a CPU share above
  // 100 passes through uncapped.
  const std::vector<Case> cases = {
      {"never launched", std::nullopt, 0, std::nullopt, false, ServerState::Unknown, 0, 0, std::nullopt, 0.0f, 0, 0},
      {"never launched, sample", std::nullopt, 0, ProcessSample{3.5f, 99}, false, ServerState::Unknown, 0, 0,
       std::nullopt, 3.5f, 99, 0},
      {"crashed keeps its sample", ServerState::Crashed, now - 50, ProcessSample{12.5f, 2048}, true,
       ServerState::Crashed, 0, 0, std::nullopt, 12.5f, 2048, 0},
      {"offline", ServerState::Offline, now - 50, std::nullopt, false, ServerState::Offline, 0, 0, std::nullopt, 0.0f,
       0, 0},
      {"starting", ServerState::Starting, now - 50, std::nullopt, false, ServerState::Starting, 0, 0, std::nullopt,
       0.0f, 0, 0},
      {"online", ServerState::Online, now - 100, ProcessSample{250.0f, 512}, true, ServerState::Online, 6, 32, 100,
       250.0f, 512, 1},
      {"online, started in the future", ServerState::Online, now + 1000, std::nullopt, false, ServerState::Online, 6,
       32, 0, 0.0f, 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Ready to answer in every row, so a count of 0 requests means the server was not asked, not
    // that it failed to reply.
    FakeA2sServer a2s(A2sMode::full, testing::A2sInfo{.players = 6, .max_players = 32});
    // A new id per row keeps the rows apart, since the process table and the update cache outlive
    // the loop body.
    auto config = probe_config("srv-" + std::to_string(n++), MonitorType::source_query);
    config.monitor.query_port = a2s.port();  // remote.host is empty: queried at 127.0.0.1
    if (c.entry) set_process_state(config.id, *c.entry, c.started_at);
    updater::update_cache().set(config.id, c.update);
    ProcessSampleMap samples;
    if (c.sample) samples[config.id] = *c.sample;
    // A sample of another server must not leak in: rows without a sample of their own expect 0.
    samples["someone-else"] = ProcessSample{1.0f, 1};

    ServerStatus status = run_on_runtime(probe_status(config, samples));
    EXPECT_EQ(status.id, config.id) << c.name;
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.player_count, c.players) << c.name;
    EXPECT_EQ(status.max_players, c.max_players) << c.name;
    EXPECT_EQ(status.uptime_secs.has_value(), c.uptime_at_least.has_value()) << c.name;
    // Reads the values only if both exist; a mismatch has already been reported above.
    if (c.uptime_at_least && status.uptime_secs) {
      EXPECT_GE(*status.uptime_secs, *c.uptime_at_least) << c.name;
      EXPECT_LE(*status.uptime_secs, *c.uptime_at_least + 5) << c.name;
    }
    // Exact comparison works because 3.5, 12.5 and 250 have exact binary forms and the value is
    // passed on unchanged.
    EXPECT_EQ(status.cpu_percent, c.cpu) << c.name;
    EXPECT_EQ(status.ram_mb, c.ram) << c.name;
    EXPECT_EQ(status.version, std::nullopt) << c.name;
    EXPECT_EQ(status.accent_color, std::nullopt) << c.name;
    EXPECT_EQ(status.update_available, c.update) << c.name;
    // now was taken before the loop, so the time of the check cannot lie before it.
    EXPECT_GE(status.last_checked, now) << c.name;
    EXPECT_EQ(a2s.requests().size(), c.requests) << c.name;
  }
}

// The player read fails on a body that is not JSON, yet the maximum and version from the other
// read are kept.
TEST(ProbeStatus, OnlineTxAdminServerCarriesItsVersion) {
  FakeHttpServer http;
  http.answer("/players.json", {404, "not found", "text/plain"});
  http.answer("/info.json", {200, R"({"vars":{"sv_maxClients":64},"server":"FXServer 7290"})"});
  auto config = probe_config("fx", MonitorType::txadmin_api);
  // A configured host is used for the query; the table test above leaves it empty and gets
  // 127.0.0.1.
  config.remote.host = "localhost";
  config.rcon.port = http.port();
  set_process_state(config.id, ServerState::Online, testing::unix_seconds());
  // The empty sample map is a temporary that lives to the end of this statement, and
  // run_on_runtime blocks until the probe has finished, so a reference to it stays valid.
  ServerStatus status = run_on_runtime(probe_status(config, {}));
  EXPECT_EQ(status.player_count, 0u);
  EXPECT_EQ(status.max_players, 64u);
  EXPECT_EQ(status.version, "FXServer 7290");
}

TEST(ProbeServerStatus, EmitsTheStatusEvent) {
  // Collects the emitted events and has to exist before the probe runs.
  testing::SinkScope sink;
  FakeA2sServer silent(A2sMode::silent);
  auto config = probe_config("quiet", MonitorType::source_query);
  config.monitor.query_port = silent.port();
  set_process_state(config.id, ServerState::Online, testing::unix_seconds() - 7);
  // A failing query is dropped: the status goes out with no players.
  const ProcessSampleMap no_samples;
  // The coroutine reaches config and no_samples through the lambda object, which must therefore
  // outlive it. It does, because run_on_runtime waits within the same statement that creates the
  // lambda.
  run_on_runtime([&]() -> boost::asio::awaitable<int> {
    co_await probe_server_status(config, no_samples);
    co_return 0;
  }());

  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "server-status");
  // ordered_json keeps the keys as written; the plain json type would sort them and hide a wrong
  // order.
  auto payload = nlohmann::ordered_json::parse(events[0].payload);
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "playerCount", "maxPlayers", "uptimeSecs", "cpuPercent",
                                            "ramMb", "version", "lastChecked", "accentColor", "updateAvailable"}));
  EXPECT_EQ(payload["state"], "online");
  EXPECT_EQ(payload["playerCount"], 0);
  EXPECT_GE(payload["uptimeSecs"].get<int>(), 7);
  // Compared as raw text, because after parsing 0 and 0.0 are equal and the decimal point could be
  // lost unnoticed.
  EXPECT_NE(events[0].payload.find(R"("cpuPercent":0.0,"ramMb":0,"version":null)"), std::string::npos) << events[0].payload;
}

// No rows give an empty array, not null. Missing playtime and ping are written as null instead of
// being left out, and a quote inside a name is escaped.
TEST(PlayerRows, SerialiseInKeyOrder) {
  EXPECT_EQ(serialize_player_rows({}), "[]");
  EXPECT_EQ(serialize_player_rows({{"Alex", "76561198000000000", 3600, 42}, {"Bo\"b", "2", std::nullopt, std::nullopt}}),
            R"([{"name":"Alex","id":"76561198000000000","playtimeSecs":3600,"pingMs":42},)"
            R"({"name":"Bo\"b","id":"2","playtimeSecs":null,"pingMs":null}])");
}

}  // namespace
}  // namespace quilm::monitor
