/*
 * Answers each of these five commands with the error text of core::not_available, which names the
 * command called. As Asio awaitables start lazily, nothing runs until the result is awaited; the
 * arguments are taken but not read.
 */
#include "commands/velmora.h"

namespace quilm::commands {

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
