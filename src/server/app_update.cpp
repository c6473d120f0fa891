/*
 * Runs SteamCMD with an anonymous login, waits for it to exit, and turns the result into success
 * or one of two failures: it could not be run, or it ended with a failing status.
 */
#include "server/app_update.h"

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "platform/steamcmd.h"

namespace quilm::server {

boost::asio::awaitable<std::expected<void, AppUpdateFailure>> run_app_update(std::string install_dir, std::string app_id,
                                                                            platform::OutputLineHandler on_line) {
  // SteamCMD takes these in order, and the install folder has to be set before the login.
  platform::SpawnOptions options{
      platform::find_steamcmd(),
      {"+force_install_dir", std::move(install_dir), "+login", "anonymous", "+app_update", std::move(app_id), "+quit"}};
  auto output = co_await platform::run_program(std::move(options), std::move(on_line));
  if (!output) co_return std::unexpected(AppUpdateFailure{false, base::os_error_text(output.error()), {}});
  if (!output->status.success()) {
    co_return std::unexpected(AppUpdateFailure{true, base::utf8_lossy(output->err), base::utf8_lossy(output->out)});
  }
  co_return std::expected<void, AppUpdateFailure>{};
}

}  // namespace quilm::server
