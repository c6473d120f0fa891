#pragma once
// The monitor loop: every ten seconds it measures the host and the running servers' processes, probes
// every catalogued server, and pushes the results to the page. Every third tick it also polls the web
// panel's status list; every eighteenth tick it starts an update check that fills UpdateCache. Nothing
// in the loop reports an error: a failed step is skipped and the next tick tries again.
//
// Ticks follow a fixed schedule: the first at once, each next deadline the previous one plus the
// interval, however late the previous tick was served, so ticks that fell due during a long tick run
// one after another until the schedule has caught up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "monitor/metrics.h"
#include "monitor/probe.h"
#include "server/definitions.h"

namespace quilm::monitor {

inline constexpr std::chrono::milliseconds kTickInterval{10000};
inline constexpr std::chrono::seconds kPanelStatusTimeout{5};
inline constexpr std::uint32_t kPanelPollEvery = 3;
inline constexpr std::uint32_t kUpdateCheckEvery = 18;

// The update-available flag of one server from its update source, given its installed version.
using LatestVersionLookup = std::function<boost::asio::awaitable<std::expected<bool, std::string>>(
    const server::ServerConfig& config, std::optional<std::string> current_version)>;

// The lookup of the updater (latest_version), keeping only its flag.
LatestVersionLookup default_latest_version_lookup();

struct MonitorOptions {
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds interval = kTickInterval;
  // The schedule's clock and its wait; none: the steady clock and an asio timer on the runtime.
  std::function<Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(Clock::time_point deadline)> sleep_until;
  // Proc root, disk space and the Unix clock of timestamps and lastChecked.
  SystemSource source;
  // none: current_status_probe() of each tick.
  StatusProbe probe;
  // none: default_latest_version_lookup().
  LatestVersionLookup latest_version;
  // The panel's base URL; none: panel::panel_base_url.
  std::function<std::expected<std::string, std::string>()> panel_base_url;
};

class Monitor {
 public:
  // Reads the host object and the disk list once; the process object starts empty.
  explicit Monitor(MonitorOptions options = {});

  // Ticks for ever on the schedule.
  boost::asio::awaitable<void> run();
  // Ticks `count` times on the schedule, then returns (tests, benchmarks).
  boost::asio::awaitable<void> run_ticks(std::uint32_t count);
  // One tick at once, without waiting for the schedule.
  boost::asio::awaitable<void> tick();

  std::uint32_t tick_count() const { return counter_.load(); }
  const std::vector<Disk>& disks() const { return disks_; }

 private:
  boost::asio::awaitable<void> wait_for_deadline();

  MonitorOptions options_;
  // Read by the update checks a tick starts, which run as tasks of their own.
  std::atomic<std::uint32_t> counter_{0};
  std::optional<MonitorOptions::Clock::time_point> deadline_;
  HostInfo host_;
  std::vector<Disk> disks_;
  ProcessInfoSet processes_;
};

// The loop with default options; never returns.
boost::asio::awaitable<void> monitor_loop(MonitorOptions options = {});

// Spawns monitor_loop detached on the runtime (the setup step).
void start_monitor_loop();

// ---- the update check ----

// "SELECT last_seen_version FROM servers WHERE id = ?1" on the shared connection; none without a row,
// for NULL and on any database error. Blocking.
std::optional<std::string> read_last_seen_version(std::string_view server_id);

// For each server in order: its last seen version (on the blocking pool), the lookup, and on success
// its flag into UpdateCache; a failed lookup leaves the cache entry as it was.
boost::asio::awaitable<void> update_check_task(std::vector<server::ServerConfig> servers, LatestVersionLookup lookup);

// ---- the panel status poll ----

// One element of the panel's status list.
struct VelmoracpServerStatus {
  std::string kelvo_id;
  std::string status;
  std::uint32_t player_count = 0;
  std::optional<std::uint32_t> max_players;
  bool coming_soon = false;
  std::optional<std::string> accent_color;
  std::optional<std::string> version;
};

// The whole reply read strictly: white space, one array of records, white space. A duplicate key, a
// missing required key or a value of the wrong type or range rejects the reply whole.
std::expected<std::vector<VelmoracpServerStatus>, std::string> parse_panel_status_reply(std::string_view body);

// The ServerStatus a record gives ("online"/"offline" exactly, else and when comingSoon "unknown").
ServerStatus panel_record_status(const VelmoracpServerStatus& record, std::int64_t now);

// GET "{base}/api/launcher/status" without authorisation through the poll's own client (5 s); each
// record whose kelvoId is a registry key is emitted as "server-status", in array order, only once the
// whole reply has been read. A base URL error (plain http to a host other than localhost/127.0.0.1)
// skips the poll. lastChecked comes from `unix_now` (none: the system clock). Returns the number of
// statuses emitted.
boost::asio::awaitable<std::size_t> panel_status_poll(std::expected<std::string, std::string> base_url,
                                               std::function<std::int64_t()> unix_now = {});

}  // namespace quilm::monitor
