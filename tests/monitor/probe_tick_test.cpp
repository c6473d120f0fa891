// A full monitor tick over a catalogue pointed at the loopback fakes, read back from its events.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "monitor/loop_fixture.h"
#include "monitor/monitor_loop.h"
#include "monitor/probe_fleet.h"
#include "updater/update_cache.h"

namespace quilm::monitor {
namespace {

TEST(MonitorTick, EveryServerReportsItsQueriedStatus) {
  testing::ProbeFleet fleet;
  const std::int64_t started_at = testing::unix_seconds() - 300;
  fleet.install(started_at);
  // One more server that was never launched: reported, never asked. And a second silent one, so that
  // probes run one after another would need two A2S waits.
  testing::FakeA2sServer also_silent(testing::A2sMode::silent);
  {
    auto idle = testing::probe_config("idle", server::MonitorType::source_query);
    idle.monitor.query_port = 9;
    auto quiet = testing::probe_config("quiet", server::MonitorType::source_query);
    quiet.monitor.query_port = also_silent.port();
    server::registry_write([&](server::RegistryMap& map) {
      map.emplace("idle", idle);
      map.emplace("quiet", quiet);
    });
    testing::set_process_state("quiet", server::ServerState::Online, started_at);
  }
  updater::update_cache().set("gmod", true);

  testing::SinkScope sink;
  install_status_probes();
  MonitorOptions options;
  options.panel_base_url = [] { return std::expected<std::string, std::string>(std::unexpected(std::string("off"))); };
  Monitor monitor(std::move(options));
  auto start = std::chrono::steady_clock::now();
  testing::run_on_runtime([&]() -> boost::asio::awaitable<int> {
    co_await monitor.tick();
    co_return 0;
  }());
  auto took = std::chrono::steady_clock::now() - start;
  const auto recorded = sink->take();
  set_status_probe({});

  std::map<std::string, nlohmann::json> statuses;
  int metrics = 0;
  for (const auto& [event, payload] : recorded) {
    if (event == "system-metrics") ++metrics;
    if (event != "server-status") continue;
    auto status = nlohmann::json::parse(payload);
    EXPECT_TRUE(statuses.emplace(status["id"].get<std::string>(), status).second) << payload;
  }
  EXPECT_EQ(metrics, 1);
  ASSERT_EQ(statuses.size(), fleet.configs().size() + 2);

  for (const auto& expected : fleet.expected()) {
    SCOPED_TRACE(expected.id);
    ASSERT_TRUE(statuses.contains(expected.id));
    const auto& status = statuses[expected.id];
    EXPECT_EQ(status["state"], "online");
    EXPECT_EQ(status["playerCount"], expected.players);
    EXPECT_EQ(status["maxPlayers"], expected.max_players);
    if (expected.version) {
      EXPECT_EQ(status["version"], *expected.version);
    } else {
      EXPECT_TRUE(status["version"].is_null());
    }
    EXPECT_GE(status["uptimeSecs"].get<std::int64_t>(), 300);
    EXPECT_EQ(status["cpuPercent"], 0.0);
    EXPECT_EQ(status["ramMb"], 0);
    EXPECT_TRUE(status["accentColor"].is_null());
    EXPECT_EQ(status["updateAvailable"], expected.id == "gmod");
  }
  const auto& idle = statuses["idle"];
  EXPECT_EQ(idle["state"], "unknown");
  EXPECT_EQ(idle["playerCount"], 0);
  EXPECT_TRUE(idle["uptimeSecs"].is_null());

  EXPECT_EQ(statuses["quiet"]["state"], "online");
  EXPECT_EQ(statuses["quiet"]["playerCount"], 0);

  // The probes run side by side: one 3-second A2S wait bounds the tick, not the sum of both.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(5900));  // one after another: 6 s or more
}

}  // namespace
}  // namespace quilm::monitor
