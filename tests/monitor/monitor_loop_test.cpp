/*
 * Drives the monitor loop with a fake clock, a fake process table and a recording event sink, then
 * runs the update check on its own against database rows. A test installs its servers, fills
 * MonitorOptions, moves them into a Monitor, runs run_ticks or tick to the end and compares the
 * events taken from the sink. A tick emits its metrics event first and then runs one probe per
 * server; on every third tick it also asks for the panel URL. The callbacks capture locals by
 * reference, so those locals are declared before the Monitor and must outlive it. The server list
 * and the update cache are reached through free functions, so a test sets them up before its first
 * tick.
 */
#include "monitor/monitor_loop.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "monitor/loop_fixture.h"
#include "monitor/proc_fixture.h"
#include "panel/gates_fixture.h"
#include "updater/update_cache.h"

namespace quilm::monitor {
namespace {

using namespace std::chrono_literals;
using testing::RecordedEvent;
using Clock = MonitorOptions::Clock;

// A clock that moves only when the loop sleeps (to the deadline) or a probe says so.
struct FakeClock {
  // Only differences from start are recorded in served, so the absolute value does not affect the
  // expected times.
  Clock::time_point start = Clock::time_point(std::chrono::hours(1000));
  Clock::time_point now = start;
  std::vector<std::int64_t> served;  // seconds after start at which each tick began

  // Both callbacks hold this, so the FakeClock must stay at the same address for as long as the
  // Monitor that received the options is running.
  void install(MonitorOptions& options) {
    options.now = [this] { return now; };
    options.sleep_until = [this](Clock::time_point deadline) -> boost::asio::awaitable<void> {
      // Time never goes backwards: a deadline that has already passed leaves now alone, so an
      // overdue tick is recorded at the current time and not at the time it was due.
      if (deadline > now) now = deadline;
      served.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
      co_return;
    };
  }
};

// Runs 36 ticks in fake time, enough for twelve panel polls and two rounds of update checks,
// without any real waiting.
TEST(MonitorSchedule, TicksPollsAndUpdateChecks) {
  testing::SinkScope sink;
  testing::ProcTree proc;
  testing::install_servers({"sched-a", "sched-b"});
  updater::update_cache().set("sched-b", true);

  FakeClock clock;
  MonitorOptions options;
  clock.install(options);
  options.source = proc.source();
  options.probe = process_table_probe;
  // The callbacks need the Monitor's tick count, but they have to be in the options before the
  // Monitor exists. The pointer is filled in right after construction, which is early enough
  // because they are first called from run_ticks.
  Monitor* self = nullptr;
  std::vector<std::uint32_t> poll_ticks;
  options.panel_base_url = [&]() -> std::expected<std::string, std::string> {
    // The count already includes the tick in progress: the first poll is expected to record 3, not
    // 2.
    poll_ticks.push_back(self->tick_count());
    // An error instead of a URL ends the poll there, so this test counts polls without any network
    // traffic or panel statuses among the events.
    return std::unexpected(std::string("skipped"));
  };
  // Lookups run beside the loop while the test body reads the list, so both sides take this lock.
  std::mutex lookups_mutex;
  std::vector<std::pair<std::uint32_t, std::string>> lookups;
  options.latest_version = [&](const server::ServerConfig& config,
                               std::optional<std::string>) -> boost::asio::awaitable<std::expected<bool, std::string>> {
    std::lock_guard lock(lookups_mutex);
    lookups.emplace_back(self->tick_count(), config.id);
    // One server succeeds and one fails, so the two ways a flag can come out are both covered. The
    // flag of sched-b was set to true beforehand; without that, a kept flag could not be told from
    // one that was never set.
    if (config.id == "sched-b") co_return std::unexpected(std::string("lookup failed"));
    co_return true;
  };
  Monitor monitor(std::move(options));
  self = &monitor;

  testing::run_to_end(monitor.run_ticks(36));
  EXPECT_EQ(monitor.tick_count(), 36u);
  std::vector<std::int64_t> expected_times;
  // The first tick starts at once and the others follow every 10 seconds, so the last of the 36
  // begins at 350.
  for (int i = 0; i < 36; ++i) expected_times.push_back(10 * i);
  EXPECT_EQ(clock.served, expected_times);

  std::vector<std::uint32_t> expected_polls;
  for (std::uint32_t n = 3; n <= 36; n += 3) expected_polls.push_back(n);
  EXPECT_EQ(poll_ticks, expected_polls);

  // The end of run_ticks does not mean the last check has finished, hence the wait. Four lookups
  // are two servers times two rounds.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(lookups_mutex);
    return lookups.size() == 4;
  }));
  {
    std::lock_guard lock(lookups_mutex);
    std::map<std::uint32_t, int> per_tick;
    for (const auto& [tick, id] : lookups) per_tick[tick]++;
    // Each check runs beside the loop, so it may see a later tick number than the one that started it.
    EXPECT_EQ(lookups.size(), 4u);
    // Only the lower bound can be relied on: no check starts before tick 18, but how far the loop
    // has moved on by the time of a lookup depends on timing.
    for (const auto& [tick, count] : per_tick) EXPECT_GE(tick, 18u) << count;
  }
  EXPECT_TRUE(updater::update_cache().get("sched-a"));
  EXPECT_TRUE(updater::update_cache().get("sched-b"));  // a failed lookup keeps the old flag

  // Every tick: "system-metrics" first, then one status per server.
  auto events = sink->take();
  // One metrics event and two statuses per tick make 108 events. The skipped polls add none, so
  // the stride of 3 below stays aligned.
  ASSERT_EQ(events.size(), 36u * 3);
  for (std::size_t i = 0; i < events.size(); i += 3) {
    EXPECT_EQ(events[i].name, "system-metrics");
    EXPECT_EQ(events[i + 1].name, "server-status");
    EXPECT_EQ(events[i + 2].name, "server-status");
  }
}

// A slow tick must not cause later ones to be dropped or the schedule to shift: overdue ticks run
// back to back, then the original 10-second grid resumes.
TEST(MonitorSchedule, ALongTickIsFollowedByTheTicksThatFellDue) {
  testing::SinkScope sink;
  testing::ProcTree proc;
  testing::install_servers({"slow"});
  FakeClock clock;
  MonitorOptions options;
  clock.install(options);
  options.source = proc.source();
  options.panel_base_url = [] { return std::expected<std::string, std::string>(std::unexpect, "skip"); };
  int probes = 0;
  options.probe = [&](const server::ServerConfig&, const ProcessSampleMap&) -> boost::asio::awaitable<void> {
    // With a single server the probe count equals the tick count, so this falls in the tick that
    // began at 10 and moves the clock to 45.
    if (++probes == 2) clock.now += 35s;  // the second tick takes 35 seconds
    co_return;
  };
  Monitor monitor(std::move(options));
  testing::run_to_end(monitor.run_ticks(8));
  // Deadlines 20, 30 and 40 have passed when the clock reads 45, so three ticks are served at 45.
  // The next deadline, 50, lies ahead again and the clock moves to it.
  EXPECT_EQ(clock.served, (std::vector<std::int64_t>{0, 10, 45, 45, 45, 50, 60, 70}));
}

TEST(MonitorSchedule, RealTimerWithAShortInterval) {
  testing::SinkScope sink;
  testing::ProcTree proc;
  testing::install_servers({});
  MonitorOptions options;
  // Neither now nor sleep_until is replaced here, so the loop's own clock and timer are what is
  // measured.
  options.interval = 60ms;
  options.source = proc.source();
  options.panel_base_url = [] { return std::expected<std::string, std::string>(std::unexpect, "skip"); };
  Monitor monitor(std::move(options));
  auto started = std::chrono::steady_clock::now();
  testing::run_to_end(monitor.run_ticks(4));  // at 0, 60, 120 and 180 ms
  auto took = std::chrono::steady_clock::now() - started;
  // Four ticks span three intervals, 3 x 60 = 180 ms, because the first one does not wait. The
  // upper bound is loose but still far below the 30 seconds that a 10-second interval would take.
  EXPECT_GE(took, 180ms);
  EXPECT_LT(took, 2s);
  // With no servers installed each tick leaves just its metrics event, so the event count is the
  // tick count.
  EXPECT_EQ(sink->take().size(), 4u);
}

TEST(MonitorTick, ProcessSamplesReachTheProbes) {
  testing::SinkScope sink;
  testing::ProcTree proc;
  const std::uint64_t hz = static_cast<std::uint64_t>(testing::clock_ticks());
  // Resident memory is given to the fixture in pages. With 4096-byte pages this is 256 pages per
  // MiB, and the 64-fold of it below must come out as a ramMb of 64 whatever the page size.
  const std::uint64_t mib_pages = 1024 * 1024 / testing::page_bytes();
  proc.set_uptime(1000);
  // The process started 900 seconds into an uptime of 1000 and has used 50 seconds of CPU, so it
  // averages 50 / 100 = 50.0 percent over its life.
  proc.set_process(31001, 'S', 50 * hz, 900 * hz, 64 * mib_pages);
  // The figures carry no unit and are counted as bytes: 2097152 is 2 MiB in total, and 2097152 -
  // 524288 = 1572864 is 1.5 MiB in use, reported as 1.
  proc.write("meminfo", "MemTotal: 2097152\nMemAvailable: 524288\n");
  testing::install_servers({"tick-run", "tick-none", "tick-gone"});
  // Three situations are set up: tick-run has an entry and a live process, tick-none has no entry
  // at all, and tick-gone has an entry whose process is not in the table.
  testing::set_process_entry("tick-run", 31001, server::ServerState::Online, 1699999000);
  testing::set_process_entry("tick-gone", 31002, server::ServerState::Crashed, 1699999000);

  MonitorOptions options;
  options.source = proc.source();
  // The default probe, on the fixture's clock.
  options.probe = [](const server::ServerConfig& config, const ProcessSampleMap& samples) -> boost::asio::awaitable<void> {
    // The fixed time makes the payloads exact: lastChecked is 1700000000, and the uptime of
    // tick-run is 1700000000 - 1699999000 = 1000. That comes from the stored entry and not from
    // the process, which is only 100 seconds old.
    emit_server_status(process_table_status(config, samples, 1700000000));
    co_return;
  };
  Monitor monitor(std::move(options));
  testing::run_to_end(monitor.tick());

  auto events = sink->take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "system-metrics");
  EXPECT_EQ(events[0].payload,
            R"({"cpuPercent":100.0,"ramUsedMb":1,"ramTotalMb":2,"diskUsedGb":0.0,"diskTotalGb":0.0,)"
            R"("timestamp":1700000000})");
  std::map<std::string, std::string> status;
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "server-status");
    // The payload begins with seven characters before the id value, so the search for its closing
    // quote starts at 7. For tick-run the quote is at 15, which gives a length of 8.
    auto id_end = events[i].payload.find('"', 7);
    status[events[i].payload.substr(7, id_end - 7)] = events[i].payload;
  }
  EXPECT_EQ(status["tick-run"],
            R"({"id":"tick-run","state":"online","playerCount":0,"maxPlayers":0,"uptimeSecs":1000,)"
            R"("cpuPercent":50.0,"ramMb":64,"version":null,"lastChecked":1700000000,"accentColor":null,)"
            R"("updateAvailable":false})");
  EXPECT_EQ(status["tick-none"],
            R"({"id":"tick-none","state":"unknown","playerCount":0,"maxPlayers":0,"uptimeSecs":null,)"
            R"("cpuPercent":0.0,"ramMb":0,"version":null,"lastChecked":1700000000,"accentColor":null,)"
            R"("updateAvailable":false})");
  EXPECT_EQ(status["tick-gone"],
            R"({"id":"tick-gone","state":"crashed","playerCount":0,"maxPlayers":0,"uptimeSecs":null,)"
            R"("cpuPercent":0.0,"ramMb":0,"version":null,"lastChecked":1700000000,"accentColor":null,)"
            R"("updateAvailable":false})");

  // The process has ended since: the next tick carries no figures for it.
  proc.set_process(31001, 'Z', 50 * hz, 900 * hz, 0);
  // The stored entry still names the process, so a status for tick-run is still expected; a zombie
  // just contributes no CPU or memory figures to it.
  testing::run_to_end(monitor.tick());
  events = sink->take();
  ASSERT_EQ(events.size(), 4u);
  // Without this flag the loop would pass even if no status for tick-run had been emitted.
  bool seen = false;
  for (const auto& e : events) {
    if (e.payload.starts_with(R"({"id":"tick-run")")) {
      seen = true;
      EXPECT_NE(e.payload.find(R"("cpuPercent":0.0,"ramMb":0,)"), std::string::npos) << e.payload;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(MonitorTick, NoServersStillEmitsMetrics) {
  testing::SinkScope sink;
  testing::ProcTree proc;
  testing::install_servers({});
  MonitorOptions options;
  options.source = proc.source();
  options.panel_base_url = [] { return std::expected<std::string, std::string>(std::unexpect, "skip"); };
  int probes = 0;
  options.probe = [&](const server::ServerConfig&, const ProcessSampleMap&) -> boost::asio::awaitable<void> {
    ++probes;
    co_return;
  };
  Monitor monitor(std::move(options));
  // Three ticks are needed to include a poll tick, which must not add an event or a probe either.
  for (int i = 0; i < 3; ++i) testing::run_to_end(monitor.tick());
  auto events = sink->take();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "system-metrics");
  EXPECT_EQ(probes, 0);
}

// All four probes have to be in flight together, and tick must not return before the last has
// finished. The probes write to locals of this test, so an early return would also leave them with
// dangling references.
TEST(MonitorTick, ProbesRunConcurrentlyAndTheTickWaitsForAll) {
  testing::SinkScope sink;
  testing::ProcTree proc;
  testing::install_servers({"c1", "c2", "c3", "c4"});
  MonitorOptions options;
  options.source = proc.source();
  std::atomic<int> running = 0;
  std::atomic<int> peak = 0;
  std::atomic<int> finished = 0;
  options.probe = [&](const server::ServerConfig&, const ProcessSampleMap&) -> boost::asio::awaitable<void> {
    int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless another probe has already stored a higher value. A failed exchange
    // reloads seen, so the condition is tested again against the latest peak; a spurious failure
    // merely costs another round.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    // Each probe stays suspended for 300 ms after counting itself in, which gives the others time
    // to start. Run one after another they would never bring the peak above 1.
    co_await timer.async_wait(boost::asio::use_awaitable);
    --running;
    ++finished;
  };
  Monitor monitor(std::move(options));
  auto started = std::chrono::steady_clock::now();
  testing::run_to_end(monitor.tick());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(peak.load(), 4);
  EXPECT_LT(took, 1100ms);  // about the slowest probe, not the sum (1200 ms)
}

// ---- the update check ----

class UpdateCheckTest : public testing::DatabaseTest {};

TEST_F(UpdateCheckTest, ReadsTheLastSeenVersionAndStoresTheFlag) {
  // The rows cover a text version, a NULL and a blob that is not text. The ids uc-missing and
  // uc-failing get no row, and all but the text version must reach the lookup as no version.
  testing::exec_sql(
      "INSERT INTO servers (id, last_seen_version) VALUES ('uc-versioned', '1.4.2'), ('uc-null', NULL), "
      "('uc-blob', X'FF')");
  // Set in advance so that the failing lookup has an old flag to keep.
  updater::update_cache().set("uc-failing", true);
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  LatestVersionLookup lookup = [&](const server::ServerConfig& config, std::optional<std::string> current)
      -> boost::asio::awaitable<std::expected<bool, std::string>> {
    calls.emplace_back(config.id, current);
    if (config.id == "uc-failing") co_return std::unexpected(std::string("no network"));
    co_return config.id == "uc-versioned";
  };
  std::vector<server::ServerConfig> servers;
  for (const char* id : {"uc-versioned", "uc-null", "uc-missing", "uc-blob", "uc-failing"}) {
    servers.push_back(testing::server_named(id));
  }
  testing::run_to_end(update_check_task(servers, lookup));

  using Call = std::pair<std::string, std::optional<std::string>>;
  // The comparison covers order as well as content: servers are looked up in list order, and a
  // missing or unreadable version does not stop the ones after it.
  EXPECT_EQ(calls, (std::vector<Call>{{"uc-versioned", "1.4.2"},
                                      {"uc-null", std::nullopt},
                                      {"uc-missing", std::nullopt},
                                      {"uc-blob", std::nullopt},
                                      {"uc-failing", std::nullopt}}));
  EXPECT_TRUE(updater::update_cache().get("uc-versioned"));
  EXPECT_FALSE(updater::update_cache().get("uc-null"));
  EXPECT_TRUE(updater::update_cache().get("uc-failing"));
}

}  // namespace
}  // namespace quilm::monitor
