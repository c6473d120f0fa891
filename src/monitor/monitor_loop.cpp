/*
 * Runs the monitoring schedule and turns each tick into events. Monitor keeps the deadline, tick
 * counter, host figures, disk list and process records between ticks. A tick emits the host
 * metrics, samples the running servers' processes, and then waits for one concurrent probe per
 * server to finish. The periodic panel poll is awaited inside the tick and so lengthens it, while
 * the update check is spawned as a separate task with its own copies.
 */
#include "monitor/monitor_loop.h"
#include "monitor/probes.h"

#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http.h"
#include "base/json_decode.h"
#include "base/reply_caps.h"
#include "core/events.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "db/database.h"
#include "panel/panel_client.h"
#include "panel/panel_url.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "updater/latest_version.h"
#include "updater/update_cache.h"

namespace quilm::monitor {

namespace json = base::json;

// Optional keys fill std::optional members, so a missing one stays distinguishable from a zero or
// empty value. The table is built on the first call and shared afterwards.
const json::RecordSpec& json_record(json::Type<VelmoracpServerStatus>) {
  static const json::RecordSpec spec{"VelmoracpServerStatus",
                                     {
                                         json::required<&VelmoracpServerStatus::kelvo_id>("kelvoId"),
                                         json::required<&VelmoracpServerStatus::status>("status"),
                                         json::required<&VelmoracpServerStatus::player_count>("playerCount"),
                                         json::optional<&VelmoracpServerStatus::max_players>("maxPlayers"),
                                         json::required<&VelmoracpServerStatus::coming_soon>("comingSoon"),
                                         json::optional<&VelmoracpServerStatus::accent_color>("accentColor"),
                                         json::optional<&VelmoracpServerStatus::version>("version"),
                                     }};
  return spec;
}

namespace {

// Built on the first poll and reused by later ones. A failed build panics, because the poll's
// result has no way to tell it from a reply without statuses.
const base::http::Client& panel_status_client() {
  static const base::http::Client client = [] {
    auto built = panel::build_panel_client(std::chrono::duration_cast<std::chrono::milliseconds>(kPanelStatusTimeout));
    if (!built) core::panic("failed to build VelmoraCP status HTTP client");
    return std::move(*built);
  }();
  return client;
}

boost::asio::awaitable<void> steady_sleep_until(MonitorOptions::Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline);
  // A deadline already in the past completes at once, which lets overdue ticks follow each other
  // without a pause. Redirecting the error keeps a cancelled wait from throwing into the loop.
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// Runs every probe of the tick at once on the tick's own strand and completes when the last has finished.
boost::asio::awaitable<void> run_probes(const StatusProbe& probe, const std::vector<server::ServerConfig>& servers,
                                 const ProcessSampleMap& samples) {
  if (servers.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  struct Latch {
    Latch(const boost::asio::any_io_executor& e, std::size_t n) : pending(n), timer(e) {}
    std::size_t pending;
    boost::asio::steady_timer timer;
  };
  // Each completion handler shares ownership of the latch. The count is a plain integer, so it
  // relies on the handlers and the waiting coroutine never running in parallel.
  auto latch = std::make_shared<Latch>(executor, servers.size());
  // The timer serves only as a signal: it never expires by itself, and the last probe wakes the
  // waiter by cancelling it.
  latch->timer.expires_at(boost::asio::steady_timer::time_point::max());
  for (const auto& config : servers) {
    // The probe receives references to the config and the samples, so the caller must keep both
    // alive until the count reaches zero.
    boost::asio::co_spawn(executor, probe(config, samples), [latch](std::exception_ptr error) {
      if (error) core::panic_from_exception(error);
      if (--latch->pending == 0) latch->timer.cancel();
    });
  }
  boost::system::error_code ignored;
  // Testing the count before waiting matters: a cancel with no wait pending wakes nobody, and a
  // later wait would then never end.
  while (latch->pending > 0) {
    co_await latch->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace

LatestVersionLookup default_latest_version_lookup() {
  return [](const server::ServerConfig& config,
            std::optional<std::string> current) -> boost::asio::awaitable<std::expected<bool, std::string>> {
    // The config is held by reference across the await, so the caller has to keep it alive until
    // the lookup completes.
    auto lookup = updater::latest_version(config, std::move(current));
    auto check = co_await std::move(lookup);
    if (!check) co_return std::unexpected(std::move(check.error()));
    co_return check->update_available;
  };
}

// ---- the loop ----

Monitor::Monitor(MonitorOptions options)
    : options_(std::move(options)),
      host_(options_.source),
      disks_(list_disks(options_.source)),
      processes_(options_.source) {
  // Filling the empty hooks here lets the other methods call them unchecked. The probe stays empty
  // if not given, since tick() picks it anew each time.
  if (!options_.now) options_.now = [] { return MonitorOptions::Clock::now(); };
  if (!options_.sleep_until) options_.sleep_until = steady_sleep_until;
  if (!options_.latest_version) options_.latest_version = default_latest_version_lookup();
  if (!options_.panel_base_url) options_.panel_base_url = [] { return panel::panel_base_url(); };
}

boost::asio::awaitable<void> Monitor::wait_for_deadline() {
  // The first tick is due at once; each next one a fixed interval after the previous deadline.
  deadline_ = deadline_ ? *deadline_ + options_.interval : options_.now();
  // With a 10 s interval and a first tick lasting 25 s, the deadlines at 10 s and 20 s have passed
  // and return at once; a real wait resumes with the one at 30 s.
  co_await options_.sleep_until(*deadline_);
}

boost::asio::awaitable<void> Monitor::run() {
  for (;;) {
    co_await wait_for_deadline();
    co_await tick();
  }
}

// The deadline outlives the call, so a second call continues the same schedule instead of starting
// a new one.
boost::asio::awaitable<void> Monitor::run_ticks(std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    co_await wait_for_deadline();
    co_await tick();
  }
}

boost::asio::awaitable<void> Monitor::tick() {
  ++counter_;  // wraps to 0 after the largest value

  core::emit_event(kSystemMetricsEvent, serialize_system_metrics(system_sample(host_, disks_)));

  std::vector<server::ServerConfig> servers = server::registry_list();

  ProcessSampleMap samples;
  for (const auto& config : servers) {
    auto pid = server::find_running(config.id);
    if (!pid) continue;
    // A process that ended since the lookup yields no sample and gets no entry, so probes must
    // expect servers missing from the map.
    if (auto sample = process_sample(processes_, *pid)) samples.insert_or_assign(config.id, *sample);
  }

  // The local copy keeps this tick's probe alive until all its coroutines finish, even if another
  // is installed meanwhile.
  StatusProbe probe = options_.probe ? options_.probe : current_status_probe();
  co_await run_probes(probe, servers, samples);

  // The counter starts at 1 on the first tick, so at the default interval the first check falls on
  // tick 18, 170 s after the start, and the first panel poll on tick 3, after 20 s.
  if (counter_ % kUpdateCheckEvery == 0) core::spawn(update_check_task(servers, options_.latest_version));

  if (counter_ % kPanelPollEvery == 0) {
    const SystemSource& source = options_.source;
    auto poll = panel_status_poll(options_.panel_base_url(), [&source] { return source_now(source); });
    co_await std::move(poll);
  }
}

boost::asio::awaitable<void> monitor_loop(MonitorOptions options) {
  Monitor monitor(std::move(options));
  co_await monitor.run();
}

void start_monitor_loop() {
  // The probes go in before the spawn because the first tick is due immediately.
  install_status_probes();
  core::spawn(monitor_loop());
}

// ---- the update check ----

std::optional<std::string> read_last_seen_version(std::string_view server_id) {
  if (!db::db_initialized()) return std::nullopt;
  auto guard = db::db_conn();
  auto st = guard->prepare_cached("SELECT last_seen_version FROM servers WHERE id = ?1");
  if (!st) return std::nullopt;
  auto value = st->query_value<std::optional<std::string>>(server_id);
  if (!value) return std::nullopt;
  return *value;
}

boost::asio::awaitable<void> update_check_task(std::vector<server::ServerConfig> servers, LatestVersionLookup lookup) {
  for (const auto& config : servers) {
    // Capturing by reference works because this coroutine owns the server list and stays suspended
    // until the blocking read returns.
    auto read_current = [&config] { return read_last_seen_version(config.id); };
    std::optional<std::string> current = co_await core::spawn_blocking(std::move(read_current));
    auto pending = lookup(config, std::move(current));
    auto result = co_await std::move(pending);
    if (result) updater::update_cache().set(config.id, *result);
  }
}

// ---- the panel status poll ----

std::expected<std::vector<VelmoracpServerStatus>, std::string> parse_panel_status_reply(std::string_view body) {
  return json::decode<std::vector<VelmoracpServerStatus>>(body);
}

ServerStatus panel_record_status(const VelmoracpServerStatus& record, std::int64_t now) {
  ServerStatus status;
  status.id = record.kelvo_id;
  // The coming-soon flag is tested first and overrides the status text, so a record marked both
  // "online" and coming soon gives Unknown.
  if (record.coming_soon) status.state = server::ServerState::Unknown;
  else if (record.status == "online") status.state = server::ServerState::Online;
  else if (record.status == "offline") status.state = server::ServerState::Offline;
  else status.state = server::ServerState::Unknown;
  status.player_count = record.player_count;
  status.max_players = record.max_players.value_or(0);
  status.version = record.version;
  status.last_checked = now;
  status.accent_color = record.accent_color;
  // The flag comes from the local update cache, as the panel record carries none.
  status.update_available = updater::update_cache().get(record.kelvo_id);
  return status;
}

boost::asio::awaitable<std::size_t> panel_status_poll(std::expected<std::string, std::string> base_url,
                                               std::function<std::int64_t()> unix_now) {
  if (!base_url) co_return 0;  // plain http to a host other than this machine
  std::string url = *base_url + "/api/launcher/status";

  const auto request = panel_status_client().get(std::move(url));
  auto response = co_await request.send();
  if (!response) co_return 0;
  // An HTTP error page is not singled out here; it is dropped when its body fails to decode as the
  // list.
  auto body = co_await response->bytes(base::http::kPanelReplyCap);  // whatever the status code
  if (!body) co_return 0;
  auto records = parse_panel_status_reply(*body);
  if (!records) co_return 0;

  std::size_t emitted = 0;
  for (const auto& record : *records) {
    // This runs after the tick's probes, so a server listed by the panel gets a second status
    // event in the same tick. Five records with two known ids return 2.
    if (!server::registry_get(record.kelvo_id)) continue;
    emit_server_status(panel_record_status(record, unix_now ? unix_now() : db::unix_now()));
    ++emitted;
  }
  co_return emitted;
}

}  // namespace quilm::monitor
