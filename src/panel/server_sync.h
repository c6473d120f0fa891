#pragma once
// The panel's server list: reading the reply, caching it in velmoracp_server_cache and overlaying it
// onto the registry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json_decode_fwd.h"
#include "panel/server_cache.h"

namespace quilm::panel {

// One server of the panel's list.
struct VelmoraServerEntry {
  std::string id;
  std::optional<std::string> host;
  std::optional<std::uint16_t> game_port;
  std::optional<std::uint16_t> rcon_port;
  std::optional<std::string> connect_url;
  std::optional<std::string> ssh_host;
  std::optional<std::uint16_t> ssh_port;
  std::optional<std::string> ssh_user;

  bool operator==(const VelmoraServerEntry&) const = default;
};

// Field table: snake_case keys in the order above; `id` required, the rest optional (absent or null:
// none). As an array, exactly eight values in that order.
const base::json::RecordSpec& json_record(base::json::Type<VelmoraServerEntry>);

// The reply body read strictly as one JSON array of entries with only white space around it: unknown
// keys are skipped, and a known key given twice, a missing or non-text `id`, a port outside 0..65535
// (or not an integer) or a text field of another type refuses the whole list. Error: the reader's text.
std::expected<std::vector<VelmoraServerEntry>, std::string> read_server_list(std::string_view body);

// The entry's connection data for the registry (the game and console ports stay in the cache).
PanelServerOverlay panel_overlay(const VelmoraServerEntry& entry);

// One row per entry, in list order, replacing the row of that id whole, all with `synced_at` and in
// one deferred transaction under one hold of the database lock. A connect link that
// check_connect_link refuses is written as NULL. A failing insert is skipped; a failing begin writes
// nothing; a failing commit is rolled back. Never fails.
void write_server_cache(const std::vector<VelmoraServerEntry>& entries, std::int64_t synced_at);

// The sync of the panel's list for a signed-in user (the caller checks the sign-in): GET
// {base}/api/launcher/servers on the shared client (8 s, `Authorization` only with a session token),
// then the cache write and, with the database lock released, apply_panel_servers of every entry.
// Answers the number of entries in the reply. Errors, with nothing written or applied: the base-URL
// error, "VelmoraCP unreachable: {}", "VelmoraCP returned HTTP {status}" (body not read), "Failed to
// parse VelmoraCP server list: {}" ("error decoding response body" for a body that is no such list).
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> sync_servers();

}  // namespace quilm::panel
