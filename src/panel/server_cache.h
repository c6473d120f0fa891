#pragma once
// The cached web-panel connection data (velmoracp_server_cache) and its overlay onto the registry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/registry.h"

namespace quilm::panel {

struct PanelServerOverlay {
  std::string server_id;
  std::optional<std::string> host;
  std::optional<std::string> connect_url;
  std::optional<std::string> ssh_host;
  std::optional<std::uint16_t> ssh_port;
  std::optional<std::string> ssh_user;
};

// Overlays the registry entries whose key equals a row's server id: remote host (SSH host, else
// host; refused by check_ssh_arg: unchanged), SSH port, SSH user (checked the same way) and
// connect URL (refused by check_connect_link: unchanged). Absent values change nothing. Rows with
// other ids are skipped. Does nothing while the registry is not set; takes the registry's write lock
// once for the whole list: call it without the database lock. Never fails.
void apply_panel_servers(const std::vector<PanelServerOverlay>& rows);

// The same overlay on a given map (the registry's write access calls this under its lock).
void apply_panel_servers_to(server::RegistryMap& map, const std::vector<PanelServerOverlay>& rows);

// Every row of velmoracp_server_cache, in the order SQLite returns them, read under db_conn. A row
// whose values cannot be read (wrong column type, text that is not UTF-8, an ssh_port outside
// 0..65535) is skipped; a failing step ends the reading; a statement that cannot be prepared gives
// an empty list. Never fails.
std::vector<PanelServerOverlay> load_server_cache();

}  // namespace quilm::panel
