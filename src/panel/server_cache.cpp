/*
 * Loads cached connection rows from SQLite and lays such rows over the server registry. Loading
 * and overlaying meet only in a plain vector, so the database hold ends before an overlay of the
 * loaded rows begins. Both go row by row: a row that cannot be read, or whose id the registry does
 * not have, is passed over and the others still count.
 */
#include "panel/server_cache.h"

#include <utility>

#include "db/database.h"
#include "panel/connect_link.h"
#include "server/ssh_args.h"

namespace quilm::panel {
namespace {

// One cache row, or nothing when any of its values cannot be read as its type.
std::optional<PanelServerOverlay> read_row(const db::Statement& st) {
  // The column numbers follow the SELECT list in load_server_cache; change both together.
  auto server_id = st.get<std::string>(0);
  auto host = st.get<std::optional<std::string>>(1);
  auto connect_url = st.get<std::optional<std::string>>(2);
  auto ssh_host = st.get<std::optional<std::string>>(3);
  auto ssh_port = st.get<std::optional<std::uint16_t>>(4);
  auto ssh_user = st.get<std::optional<std::string>>(5);
  // The outer result tells whether the read worked, the inner optional whether the column is NULL.
  // A NULL host passes, a failed read drops the row.
  if (!server_id || !host || !connect_url || !ssh_host || !ssh_port || !ssh_user) return std::nullopt;
  return PanelServerOverlay{std::move(*server_id), std::move(*host),     std::move(*connect_url),
                            std::move(*ssh_host),  std::move(*ssh_port), std::move(*ssh_user)};
}

}  // namespace

void apply_panel_servers_to(server::RegistryMap& map, const std::vector<PanelServerOverlay>& rows) {
  for (const auto& row : rows) {
    auto it = map.find(row.server_id);
    if (it == map.end()) continue;
    auto& config = it->second;
    if (row.ssh_host) {
      // A refused ssh_host does not fall back to host: the else branch is not reached, so the old
      // remote host stays.
      if (server::check_ssh_arg(*row.ssh_host, "ssh_host")) config.remote.host = *row.ssh_host;
    } else if (row.host) {
      if (server::check_ssh_arg(*row.host, "host")) config.remote.host = *row.host;
    }
    if (row.ssh_port) config.remote.ssh_port = *row.ssh_port;
    if (row.ssh_user && server::check_ssh_arg(*row.ssh_user, "ssh_user")) config.remote.ssh_user = *row.ssh_user;
    if (row.connect_url && check_connect_link(*row.connect_url)) config.connect_url = *row.connect_url;
  }
}

void apply_panel_servers(const std::vector<PanelServerOverlay>& rows) {
  server::registry_write([&rows](server::RegistryMap& map) { apply_panel_servers_to(map, rows); });
}

std::vector<PanelServerOverlay> load_server_cache() {
  std::vector<PanelServerOverlay> rows;
  auto conn = db::db_conn();
  auto st = conn->prepare(
      "SELECT server_id, host, connect_url, ssh_host, ssh_port, ssh_user FROM velmoracp_server_cache");
  if (!st) return rows;
  for (;;) {
    auto stepped = st->step();
    if (!stepped || !*stepped) break;
    if (auto row = read_row(*st)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace quilm::panel
