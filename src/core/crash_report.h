#pragma once
// Crash reports: one plain-text file per panic under the roaming app-data folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/panic.h"

namespace quilm::core {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "QUILM crash\nversion: {}\ntimestamp: {}\nlocation: {}\nmessage: {}\n\n"
std::string format_crash_report(const PanicInfo& info, std::string_view version, std::int64_t unix_seconds);

// Whole seconds since 1970; 0 for a clock that reads earlier.
std::int64_t unix_seconds_of(std::chrono::system_clock::time_point t);

// Folder of the reports: the roaming app-data folder, then "QUILM/crashes"; none without that folder.
std::optional<std::filesystem::path> crash_report_dir();

// Writes "crash-{}.log" into `dir` (created with its parents). Never fails outward.
void write_crash_report(const PanicInfo& info, const std::filesystem::path& dir,
                        std::chrono::system_clock::time_point now);

// Installs the crash-report hook in front of the current one, which it calls afterwards on every path.
void install_crash_hook(WallClock clock = std::chrono::system_clock::now);

}  // namespace quilm::core
