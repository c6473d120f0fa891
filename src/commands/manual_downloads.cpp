#include "commands/manual_downloads.h"

namespace quilm::commands {

core::CommandResult import_manual_downloads(const std::string& server_id) {
  (void)server_id;
  return core::not_available("import_manual_downloads");
}

}  // namespace quilm::commands
