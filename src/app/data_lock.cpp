/*
 * Keeps two processes from working in one data folder by taking a file lock there and holding it
 * until the process ends. The restart mark, read and cleared beforehand, lets the caller choose
 * between waiting for the previous holder and being refused at once. Only a folder held by another
 * process comes back as an error value.
 */
#include "app/data_lock.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/os_error.h"
#include "core/panic.h"
#include "platform/file_lock.h"
#include "shell/relaunch.h"

namespace quilm::app {

bool take_relaunch_mark() {
  const char* mark = std::getenv(shell::kRelaunchVariable);
  if (mark == nullptr) return false;
  // Compared before unsetenv, because mark points into the entry which that call removes. A value
  // other than "1" is cleared too but counts as no restart.
  const bool relaunched = std::string_view(mark) == "1";
  ::unsetenv(shell::kRelaunchVariable);
  return relaunched;
}

std::expected<void, std::string> lock_data_folder(const SetupPaths& paths, bool wait) {
  static std::optional<platform::FileLock> held;  // until the process ends
  auto data_dir = paths.app_data_dir ? paths.app_data_dir()
                                     : std::expected<std::filesystem::path, std::string>(std::unexpect, "no path service");
  if (!data_dir) core::panic("failed to get app data dir: " + data_dir.error());
  // The folder has to exist before the lock file can be placed in it.
  if (auto ec = base::make_private_dir(*data_dir)) core::panic("Failed to setup app: " + base::os_error_text(ec));

  const auto file = *data_dir / kLockFileName;
  auto lock = platform::lock_file(file, wait ? platform::LockWait::until_free : platform::LockWait::no);
  if (!lock) {
    if (lock.error().error == std::errc::operation_would_block) {
      const auto& holder = lock.error().holder;
      return std::unexpected(fmt::format("QUILM is already running for this data folder (pid {})",
                                         holder ? std::to_string(*holder) : std::string("unknown")));
    }
    core::panic(fmt::format("failed to lock the data folder: {}: {}", file.string(),
                            base::os_error_text(lock.error().error)));
  }
  held.emplace(std::move(*lock));
  return {};
}

}  // namespace quilm::app
