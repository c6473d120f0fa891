#pragma once
// The crash-report hook of the two programs: reports go to the roaming app-data folder's "QUILM/crashes".

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace quilm::app {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Folder of the reports: the roaming app-data folder, then "QUILM/crashes"; none without that folder.
std::optional<std::filesystem::path> crash_report_dir();

// Installs the crash-report hook in front of the current one, which it calls afterwards on every path.
void install_crash_hook(WallClock clock = std::chrono::system_clock::now);

}  // namespace quilm::app
