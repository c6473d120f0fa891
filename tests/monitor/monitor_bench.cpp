// The monitor loop's own work per tick: host metrics, eleven servers with real processes to sample,
// the probes faked (they build and emit the process-table status), the panel poll skipped. CPU time of
// the whole process is measured; at one tick per ten seconds, T µs per tick costs T / 100000 % of a core.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/events.h"
#include "monitor/monitor_loop.h"
#include "platform/process.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "support/test_registry.h"

namespace {

using namespace quilm;

constexpr int kServers = 11;

class NullSink : public core::EventSink {
 public:
  // Discards the event but marks its payload as used, so that the work of building it cannot be
  // optimized away.
  void emit(std::string_view, std::string payload) override { benchmark::DoNotOptimize(payload.data()); }
};

// Fills the global registry, process table and event sink that the monitor reads, and owns the
// sleeping processes behind them. The benchmark function may run several times with different
// iteration counts. Each new Fleet then overwrites the table entries under the same ids with its
// own pids.
struct Fleet {
  Fleet() {
    server::RegistryMap map;
    for (int i = 0; i < kServers; ++i) {
      std::string id = "bench-server-" + std::to_string(i);
      server::ServerConfig config;
      config.id = id;
      map.emplace(id, config);
      platform::SpawnOptions options;
      options.program = "/bin/sh";
      // exec keeps the pid on sleep itself, so the kill in the destructor ends it and not just a
      // shell around it.
      options.args = {"-c", "exec sleep 600"};
      options.pipe_output = false;
      auto child = platform::spawn(options);
      // The server is already in the map at this point. A failed start shows only as a missing
      // child, which BM_MonitorTick looks for.
      if (!child) continue;
      // Read before the child is moved into the vector below.
      const auto pid = static_cast<std::uint32_t>(child->pid());
      server::process_table().with_lock([&](server::ProcessTable::Map& table) {
        auto& entry = table[id];
        entry.pid = pid;
        entry.state = server::ServerState::Online;
        entry.started_at = 1;
      });
      children.push_back(std::move(*child));
    }
    quilm::testing::install_registry(std::move(map));
    core::set_event_sink(std::make_shared<NullSink>());
  }
  // Ends the processes at once instead of leaving them to sleep out their 600 seconds.
  ~Fleet() {
    for (auto& child : children) (void)child.kill();
  }
  std::vector<platform::Child> children;
};

// Keeps the network out of the measurement: the probe works from the samples already taken, the
// panel address is an error and the version check answers at once.
monitor::MonitorOptions fake_options() {
  monitor::MonitorOptions options;
  options.probe = [](const server::ServerConfig& config,
                     const monitor::ProcessSampleMap& samples) -> boost::asio::awaitable<void> {
    monitor::emit_server_status(monitor::process_table_status(config, samples, 1765000000));
    co_return;
  };
  options.panel_base_url = [] { return std::expected<std::string, std::string>(std::unexpect, "skipped"); };
  options.latest_version = [](const server::ServerConfig&,
                              std::optional<std::string>) -> boost::asio::awaitable<std::expected<bool, std::string>> {
    co_return false;
  };
  return options;
}

void BM_MonitorTick(benchmark::State& state) {
  Fleet fleet;
  // With fewer processes to sample a tick would look cheaper than it is, so the run is given up.
  if (fleet.children.size() != kServers) {
    state.SkipWithError("could not start the server processes");
    return;
  }
  // Built once, after the fleet, so the loop times repeated ticks of one monitor and not its
  // setup.
  monitor::Monitor monitor(fake_options());
  boost::asio::io_context ctx;
  for (auto _ : state) {
    boost::asio::co_spawn(ctx, monitor.tick(), boost::asio::detached);
    // Returns once the tick and everything it started on this context have finished.
    ctx.run();
    // A context that ran out of work counts as stopped; without this the next run() would return
    // at once and later ticks would not be executed.
    ctx.restart();
  }
  state.counters["servers"] = kServers;
  state.counters["disks"] = static_cast<double>(monitor.disks().size());
}
// Process CPU time also includes work done on other threads, which the default, the main thread's
// time, would miss.
BENCHMARK(BM_MonitorTick)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_SystemSample(benchmark::State& state) {
  // The host object and disk list are made outside the loop, so only the refresh is timed.
  monitor::HostInfo host;
  auto disks = monitor::list_disks();
  for (auto _ : state) benchmark::DoNotOptimize(monitor::system_sample(host, disks));
}
BENCHMARK(BM_SystemSample)->Unit(benchmark::kMicrosecond);

void BM_ProcessSample(benchmark::State& state) {
  // The set outlives the iterations, so after the first one each sample updates a known process,
  // here the benchmark itself.
  monitor::ProcessInfoSet set;
  const auto pid = static_cast<std::uint32_t>(getpid());
  for (auto _ : state) benchmark::DoNotOptimize(monitor::process_sample(set, pid));
}
BENCHMARK(BM_ProcessSample)->Unit(benchmark::kMicrosecond);

}  // namespace
