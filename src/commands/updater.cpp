#include "commands/updater.h"

namespace quilm::commands {

core::AsyncCommandResult check_server_update(std::string server_id) {
  (void)server_id;
  co_return core::not_available("check_server_update");
}

core::AsyncCommandResult apply_server_update(std::string server_id) {
  (void)server_id;
  co_return core::not_available("apply_server_update");
}

core::AsyncCommandResult rollback_server(std::string server_id) {
  (void)server_id;
  co_return core::not_available("rollback_server");
}

}  // namespace quilm::commands
