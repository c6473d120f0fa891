/*
 * Reads the whole audit_log table in id order and turns problems into test failures instead of
 * exceptions. If the statement or the query fails, the result is an empty vector; if a single row
 * fails, it is reported and left out while the others are kept. The caller therefore gets the
 * readable rows along with the failure.
 */
#include "support/audit_rows.h"

#include <gtest/gtest.h>

#include "db/database.h"

namespace quilm::testing {

void PrintTo(const AuditRow& row, std::ostream* os) {
  *os << row.user_id.value_or("NULL") << " " << row.action << " " << row.server_id.value_or("NULL") << " "
      << row.detail.value_or("NULL");
}

std::vector<AuditRow> audit_rows() {
  auto guard = db::db_conn();
  auto statement = guard->prepare("SELECT user_id, action, server_id, detail FROM audit_log ORDER BY id");
  std::vector<AuditRow> out;
  if (!statement) {
    ADD_FAILURE() << statement.error().message;
    return out;
  }
  auto rows = statement->query_all([](const db::Statement& s) -> db::Result<AuditRow> {
    auto user_id = s.get<std::optional<std::string>>(0);
    auto action = s.get<std::string>(1);
    auto server_id = s.get<std::optional<std::string>>(2);
    auto detail = s.get<std::optional<std::string>>(3);
    // These checks ask whether each column could be read, not whether it is NULL: a NULL user_id,
    // server_id or detail passes as an empty optional.
    if (!user_id || !action || !server_id || !detail) return std::unexpected(db::Error{});
    return AuditRow{std::move(*user_id), std::move(*action), std::move(*server_id), std::move(*detail)};
  });
  if (!rows) {
    ADD_FAILURE() << rows.error().message;
    return out;
  }
  for (auto& row : *rows) {
    if (!row) {
      ADD_FAILURE() << "an audit row that cannot be read";
      continue;
    }
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace quilm::testing
