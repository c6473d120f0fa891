#pragma once
// The audit_log rows of the process database, oldest first, for comparing in tests.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quilm::testing {

struct AuditRow {
  std::optional<std::string> user_id;
  std::string action;
  std::optional<std::string> server_id;
  std::optional<std::string> detail;
  bool operator==(const AuditRow&) const = default;
};

void PrintTo(const AuditRow& row, std::ostream* os);

// Every row by id; a row that cannot be read fails the test.
std::vector<AuditRow> audit_rows();

}  // namespace quilm::testing
