/*
 * Turns web panel calls into command answers. sync_servers and submit_bug_report first ask for the
 * current user id and stop with its error, while the other commands go straight to their panel
 * call. Each command awaits one panel call, then hands on its error text unchanged or wraps the
 * result as JSON.
 */
#include "commands/panel.h"

#include <string>

#include "base/json_decode.h"
#include "panel/gates.h"
#include "panel/panel_calls.h"
#include "panel/problem_report.h"
#include "panel/server_sync.h"

namespace quilm::commands {

const base::json::RecordSpec& json_record(base::json::Type<BugReportPayload>) {
  namespace j = base::json;
  // Static because a reference to it is returned: it is built on the first call and lives until
  // the program ends. The required entries are the plain strings of the record, the optional ones
  // its std::optional fields.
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

namespace {

// The text becomes the answer as it is, neither parsed nor quoted, so callers must pass text that
// is JSON already.
core::CommandResult json_or_error(std::expected<std::string, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return core::Json{std::move(*result)};
}

}  // namespace

core::AsyncCommandResult sync_servers() {
  if (auto user = panel::current_user_id(); !user) co_return std::unexpected(std::move(user.error()));
  auto sync = panel::sync_servers();
  auto synced = co_await std::move(sync);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  // A bare decimal number is valid JSON, so a result of 3 is answered as 3, without quotes.
  co_return core::Json{std::to_string(*synced)};
}

core::AsyncCommandResult join_server(std::string server_id) {
  auto call = panel::join_server(std::move(server_id));
  auto joined = co_await std::move(call);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return core::json_null();
}

core::AsyncCommandResult fetch_launcher_news(std::string server_id) {
  auto call = panel::fetch_launcher_news(std::move(server_id));
  co_return json_or_error(co_await std::move(call));
}

core::AsyncCommandResult fetch_launcher_changelog(std::string server_id) {
  auto call = panel::fetch_launcher_changelog(std::move(server_id));
  co_return json_or_error(co_await std::move(call));
}

core::AsyncCommandResult submit_bug_report(BugReportPayload payload) {
  if (auto user = panel::current_user_id(); !user) co_return std::unexpected(std::move(user.error()));
  // The braces fill the report by position, so this order must match its members: two swapped
  // strings would still compile.
  auto call = panel::submit_problem_report({std::move(payload.title), std::move(payload.description),
                                            std::move(payload.severity), std::move(payload.page_url),
                                            std::move(payload.app_version), std::move(payload.os)});
  co_return json_or_error(co_await std::move(call));
}

}  // namespace quilm::commands
