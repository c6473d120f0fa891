#include "commands/connect.h"

namespace quilm::commands {

core::AsyncCommandResult connect_to_server(std::string server_id) {
  (void)server_id;
  co_return core::not_available("connect_to_server");
}

}  // namespace quilm::commands
