/*
 * Fetches the panel's server list, decodes it, writes it to the cache table and overlays it onto
 * the registry. Every check that can refuse the reply comes before the first write, so an error
 * leaves cache and registry as they were. Both are fed from the same decoded entries, but connect
 * links are filtered separately: the cache write turns a refused link into NULL, while the overlay
 * gets the link as received and apply_panel_servers_to decides on it.
 */
#include "panel/server_sync.h"

#include <utility>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json_decode.h"
#include "base/reply_caps.h"
#include "db/database.h"
#include "panel/connect_link.h"
#include "panel/panel_client.h"
#include "panel/panel_url.h"
#include "panel/session_store.h"

namespace quilm::panel {
namespace {

// The parameter order must match the execute call in write_server_cache. OR REPLACE removes the
// old row and inserts a new one, so a value absent from the new entry becomes NULL instead of
// keeping its old content.
constexpr std::string_view kInsertRow =
    "INSERT OR REPLACE INTO velmoracp_server_cache (server_id, host, game_port, rcon_port, connect_url, ssh_host, "
    "ssh_port, ssh_user, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Port columns take the ports as signed 32-bit integers.
std::optional<std::int32_t> port_column(std::optional<std::uint16_t> port) {
  if (!port) return std::nullopt;
  // The full port range fits: 65535 stays 65535, where a signed 16-bit column type would turn it
  // negative.
  return static_cast<std::int32_t>(*port);
}

std::optional<std::string_view> link_column(const std::optional<std::string>& link) {
  if (!link || !check_connect_link(*link)) return std::nullopt;
  // The view points into the entry's own string, so the entry must outlive the insert that binds
  // it.
  return std::string_view(*link);
}

std::unexpected<std::string> unreachable(const base::http::Error& error) {
  return std::unexpected("VelmoraCP unreachable: " + error.text());
}

std::unexpected<std::string> unparsable(const base::http::Error& error) {
  return std::unexpected("Failed to parse VelmoraCP server list: " + error.text());
}

}  // namespace

const base::json::RecordSpec& json_record(base::json::Type<VelmoraServerEntry>) {
  namespace j = base::json;
  // Built on the first call and shared afterwards. Moving a line changes which field a value lands
  // in when an entry arrives as an array.
  static const j::RecordSpec spec{"VelmoraServerEntry",
                                  {
                                      j::required<&VelmoraServerEntry::id>("id"),
                                      j::optional<&VelmoraServerEntry::host>("host"),
                                      j::optional<&VelmoraServerEntry::game_port>("game_port"),
                                      j::optional<&VelmoraServerEntry::rcon_port>("rcon_port"),
                                      j::optional<&VelmoraServerEntry::connect_url>("connect_url"),
                                      j::optional<&VelmoraServerEntry::ssh_host>("ssh_host"),
                                      j::optional<&VelmoraServerEntry::ssh_port>("ssh_port"),
                                      j::optional<&VelmoraServerEntry::ssh_user>("ssh_user"),
                                  }};
  return spec;
}

std::expected<std::vector<VelmoraServerEntry>, std::string> read_server_list(std::string_view body) {
  return base::json::decode<std::vector<VelmoraServerEntry>>(body);
}

PanelServerOverlay panel_overlay(const VelmoraServerEntry& entry) {
  // Filled by position. Several neighbours have the same type, so a swapped pair would still
  // compile.
  return PanelServerOverlay{entry.id, entry.host, entry.connect_url, entry.ssh_host, entry.ssh_port, entry.ssh_user};
}

void write_server_cache(const std::vector<VelmoraServerEntry>& entries, std::int64_t synced_at) {
  auto conn = db::db_conn();
  // Declared after conn and therefore destroyed before it, so a rollback still has the connection.
  auto transaction = conn->transaction();
  if (!transaction) return;
  auto insert = conn->prepare(kInsertRow);
  // If the statement cannot be prepared, the loop is skipped and an empty transaction is
  // committed.
  if (insert) {
    for (const VelmoraServerEntry& e : entries) {
      // A row that cannot be written is left out; the others still go in.
      (void)insert->execute(e.id, e.host, port_column(e.game_port), port_column(e.rcon_port),
                            link_column(e.connect_url), e.ssh_host, port_column(e.ssh_port), e.ssh_user, synced_at);
    }
  }
  // A commit that fails leaves the transaction open: the Transaction rolls it back when it goes.
  (void)transaction->commit();
}

boost::asio::awaitable<std::expected<std::uint32_t, std::string>> sync_servers() {
  const auto base = panel_base_url();
  if (!base) co_return std::unexpected(base.error());
  // This takes and releases the database lock itself, so the lock is not held across the awaits
  // below.
  const std::optional<std::string> token = session_access_token();

  const auto request = panel_request(panel_http_client(), PanelRequest::server_list,
                                     panel_request_url(*base, PanelRequest::server_list), token);
  auto response = co_await request.send();
  if (!response) co_return unreachable(response.error());
  const int status = response->status();
  if (status < 200 || status > 299) co_return std::unexpected(fmt::format("VelmoraCP returned HTTP {}", status));

  const auto body = co_await response->bytes(base::http::kPanelListCap);
  // A failure while the body arrives is reported as a parse failure, not as an unreachable panel.
  if (!body) co_return unparsable(body.error());
  const auto entries = read_server_list(*body);
  // The reader's own text is replaced by the general decoding text, so the caller does not learn
  // which entry was refused.
  if (!entries) co_return unparsable(base::http::Error(base::http::ErrorKind::decode));

  // The database lock is released inside write_server_cache, before the overlay takes the registry's.
  write_server_cache(*entries, db::unix_now());
  // If an id occurs twice, the later entry replaces the whole cache row, while the registry merges
  // the two: a later entry without ssh_port leaves the port of the earlier one in place.
  std::vector<PanelServerOverlay> overlays;
  overlays.reserve(entries->size());
  for (const VelmoraServerEntry& entry : *entries) overlays.push_back(panel_overlay(entry));
  apply_panel_servers(overlays);
  // Counts what the panel sent, not what was stored: three entries, one of them unknown to the
  // registry, still answer 3.
  co_return static_cast<std::uint32_t>(entries->size());
}

}  // namespace quilm::panel
