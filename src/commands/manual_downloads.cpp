/*
 * Imports a server's manually downloaded files for a signed-in user; a missing sign-in or failed
 * import comes back as the error's own text.
 */
#include "commands/manual_downloads.h"

#include "packs/manual_import.h"
#include "panel/gates.h"

namespace quilm::commands {

core::CommandResult import_manual_downloads(const std::string& server_id) {
  if (auto user = panel::current_user_id(); !user) return std::unexpected(user.error());
  auto result = packs::import_manual_downloads(server_id);
  if (!result) return std::unexpected(result.error());
  return core::Json{packs::manual_import_result_json(*result)};
}

}  // namespace quilm::commands
