/*
 * Swaps the process-wide database connection for one in a test's folder and presets the counters
 * kept beside it. The new connection is opened first, so a failed open leaves the earlier one in
 * place.
 */
#include "support/test_db.h"

#include <memory>
#include <mutex>
#include <utility>

#include "db/database.h"
#include "db/database_cell.h"

namespace quilm::testing {

std::expected<void, std::string> install_test_db(const std::filesystem::path& data_dir) {
  auto conn = db::open_db(data_dir);
  if (!conn) return std::unexpected(conn.error());
  auto& c = db::detail::cell();
  std::unique_ptr<db::Connection> old;
  {
    std::lock_guard set(c.set_lock);
    std::lock_guard hold(c.lock);
    old = std::move(c.owned);
    c.owned = std::make_unique<db::Connection>(std::move(*conn));
    // Until this store the raw pointer still names the earlier connection, which `old` keeps
    // alive.
    c.conn.store(c.owned.get(), std::memory_order_release);
    c.server_log_calls.store(0);
    c.audit_calls.store(0);
  }
  return {};  // the earlier connection closes here
}

void set_writer_counters(std::uint32_t server_log_calls, std::uint32_t audit_calls) {
  db::detail::cell().server_log_calls.store(server_log_calls);
  db::detail::cell().audit_calls.store(audit_calls);
}

}  // namespace quilm::testing
