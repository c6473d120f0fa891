#include "commands/panel.h"

#include "base/json_decode.h"

namespace quilm::commands {

const base::json::RecordSpec& json_record(base::json::Type<BugReportPayload>) {
  namespace j = base::json;
  static const j::RecordSpec spec{"BugReportPayload",
                                  {
                                      j::required<&BugReportPayload::title>("title"),
                                      j::required<&BugReportPayload::description>("description"),
                                      j::required<&BugReportPayload::severity>("severity"),
                                      j::optional<&BugReportPayload::page_url>("pageUrl"),
                                      j::optional<&BugReportPayload::app_version>("appVersion"),
                                      j::optional<&BugReportPayload::os>("os"),
                                  }};
  return spec;
}

core::AsyncCommandResult sync_servers() { co_return core::not_available("sync_servers"); }

core::AsyncCommandResult join_server(std::string server_id) {
  (void)server_id;
  co_return core::not_available("join_server");
}

core::AsyncCommandResult fetch_launcher_news(std::string server_id) {
  (void)server_id;
  co_return core::not_available("fetch_launcher_news");
}

core::AsyncCommandResult fetch_launcher_changelog(std::string server_id) {
  (void)server_id;
  co_return core::not_available("fetch_launcher_changelog");
}

core::AsyncCommandResult submit_bug_report(BugReportPayload payload) {
  (void)payload;
  co_return core::not_available("submit_bug_report");
}

}  // namespace quilm::commands
