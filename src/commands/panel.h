#pragma once
// Web panel sync, join, news, changelog and problem reports.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_decode_fwd.h"
#include "core/command_result.h"

namespace quilm::commands {

// Argument `payload` of submit_bug_report.
struct BugReportPayload {
  std::string title;
  std::string description;
  std::string severity;
  std::optional<std::string> page_url;     // "pageUrl"
  std::optional<std::string> app_version;  // "appVersion"
  std::optional<std::string> os;
};

// Field table of the record above.
const base::json::RecordSpec& json_record(base::json::Type<BugReportPayload>);

core::AsyncCommandResult sync_servers();
core::AsyncCommandResult join_server(std::string server_id);
core::AsyncCommandResult fetch_launcher_news(std::string server_id);
core::AsyncCommandResult fetch_launcher_changelog(std::string server_id);
core::AsyncCommandResult submit_bug_report(BugReportPayload payload);

}  // namespace quilm::commands
