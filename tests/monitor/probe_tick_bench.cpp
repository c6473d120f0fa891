// Wall time of one monitor tick over eleven fake servers (one silent) beside the slowest single probe.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "monitor/monitor_loop.h"
#include "monitor/probe_fleet.h"

namespace quilm::monitor {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MonitorTickElevenServers(benchmark::State& state) {
  testing::ProbeFleet fleet;
  fleet.install(testing::unix_seconds());
  install_status_probes();
  MonitorOptions options;
  // The panel address lookup answers with an error, so the monitor gets no URL from it during the
  // ticks.
  options.panel_base_url = [] { return std::expected<std::string, std::string>(std::unexpected(std::string("off"))); };
  Monitor monitor(std::move(options));

  // Each probe alone, one after another: the slowest, the slowest of those that answer, and the sum.
  double slowest = 0.0;
  double slowest_answering = 0.0;
  double sum = 0.0;
  std::string slowest_id;
  for (const auto& config : fleet.configs()) {
    auto start = Clock::now();
    testing::run_on_runtime(probe_status(config, {}));
    double took = seconds_since(start);
    sum += took;
    // The silent server's time still counts in `slowest` and `sum`. It is left out only here, so
    // that this figure shows real answers rather than a wait for one that never comes.
    if (config.id != "silent") slowest_answering = std::max(slowest_answering, took);
    if (took > slowest) {
      slowest = took;
      slowest_id = config.id;
    }
  }

  double tick_total = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The closure is a temporary that lives until the end of the full expression, so its reference
    // to `monitor` stays valid while run_on_runtime waits for the coroutine.
    testing::run_on_runtime([&]() -> boost::asio::awaitable<int> {
      co_await monitor.tick();
      co_return 0;
    }());
    double took = seconds_since(start);
    tick_total += took;
    // UseManualTime() below makes this the reported time, so every iteration must set it.
    state.SetIterationTime(took);
  }
  // Mean over the iterations: ticks of 3.0, 3.1 and 3.2 s give 3.1.
  state.counters["tick_s"] = tick_total / static_cast<double>(state.iterations());
  state.counters["slowest_probe_s"] = slowest;
  state.counters["slowest_answering_probe_s"] = slowest_answering;
  state.counters["probes_one_by_one_s"] = sum;
  std::fprintf(stderr, "slowest single probe: %s, %.3f s\n", slowest_id.c_str(), slowest);
  set_status_probe({});
}
BENCHMARK(BM_MonitorTickElevenServers)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilm::monitor
