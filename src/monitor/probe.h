#pragma once
// The per-server probe that the monitor loop runs for every catalogued server on every tick. A probe
// builds the server's ServerStatus, emits it as "server-status" itself and never fails. The probes of
// one tick run concurrently on the monitor's task.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "monitor/metrics.h"
#include "monitor/status.h"
#include "server/definitions.h"

namespace quilm::monitor {

using StatusProbe = std::function<boost::asio::awaitable<void>(const server::ServerConfig& config,
                                                        const ProcessSampleMap& samples)>;

// Installs the probe the monitor loop uses from its next tick on (the per-game queries); an empty
// function restores the default below.
void set_status_probe(StatusProbe probe);

// The installed probe, or process_table_probe.
StatusProbe current_status_probe();

// The status the process table and the tick's samples give, without asking the server: state from the
// process table; cpuPercent and ramMb from the sample (0 without one); for an online server the uptime
// since its launch; no players, no version; updateAvailable from UpdateCache.
ServerStatus process_table_status(const server::ServerConfig& config, const ProcessSampleMap& samples,
                                  std::int64_t now);

// The default probe: emits process_table_status.
boost::asio::awaitable<void> process_table_probe(const server::ServerConfig& config, const ProcessSampleMap& samples);

}  // namespace quilm::monitor
