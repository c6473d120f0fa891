/*
 * Keeps the process-wide table of server entries and the set of launches under way, both behind
 * one mutex. A launch goes through claim_launch, which checks the entry and records the claim
 * under a single lock, and the returned object gives the claim back when it is destroyed. The
 * lookups copy values out, so no reader holds a reference into the map after the lock is released.
 */
#include "server/process_table.h"

#include <array>

#include <fmt/format.h>

namespace quilm::server {
namespace {

// Indexed by the numeric value of ServerState, in both directions: "stopping" is at 3, as is
// ServerState::Stopping. Reordering either list alone would mistranslate states.
constexpr std::array<std::string_view, 6> kWire = {"online", "offline", "starting", "stopping", "crashed", "unknown"};

}  // namespace

std::string_view server_state_wire(ServerState state) {
  auto index = static_cast<std::size_t>(state);
  return index < kWire.size() ? kWire[index] : kWire.back();
}

std::optional<ServerState> server_state_from_wire(std::string_view wire) {
  for (std::size_t i = 0; i < kWire.size(); ++i) {
    if (kWire[i] == wire) return static_cast<ServerState>(i);
  }
  return std::nullopt;
}

bool ProcessTable::try_claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    if (it->second.state == ServerState::Online || it->second.state == ServerState::Starting) return false;
  }
  // The insert does the test as well: it reports false when the id is already claimed.
  return claims_.insert(id).second;
}

void ProcessTable::release_claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  claims_.erase(id);
}

LaunchClaim::~LaunchClaim() {
  // A moved-from claim has held_ false, so only the last owner releases the id.
  if (held_) process_table().release_claim(id_);
}

std::expected<LaunchClaim, std::string> claim_launch(std::string_view id) {
  std::string key(id);
  if (!process_table().try_claim(key)) return std::unexpected(fmt::format("Server '{}' is already running", id));
  return LaunchClaim(std::move(key));
}

ProcessTable& process_table() {
  // Never destroyed: exit watchers may still look at it while the process ends.
  static auto* table = new ProcessTable();
  return *table;
}

ServerState process_state(std::string_view id) {
  return process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(std::string(id));
    return it == map.end() ? ServerState::Unknown : it->second.state;
  });
}

std::optional<std::uint32_t> find_running(std::string_view id) {
  return process_table().with_lock([&](ProcessTable::Map& map) -> std::optional<std::uint32_t> {
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return it->second.pid;
  });
}

std::optional<ProcessInfo> process_info(std::string_view id) {
  return process_table().with_lock([&](ProcessTable::Map& map) -> std::optional<ProcessInfo> {
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return ProcessInfo{it->second.pid, it->second.started_at, it->second.state};
  });
}

}  // namespace quilm::server
