#pragma once
// Crash reports: one plain-text file per panic in a folder the caller names.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/panic.h"

namespace quilm::core {

// "QUILM crash\nversion: {}\ntimestamp: {}\nlocation: {}\nmessage: {}\n\n"
std::string format_crash_report(const PanicInfo& info, std::string_view version, std::int64_t unix_seconds);

// Whole seconds since 1970; 0 for a clock that reads earlier.
std::int64_t unix_seconds_of(std::chrono::system_clock::time_point t);

// Writes one report into a new file of `dir` (created with its parents), owner-only (0600):
// "crash-{secs}.log", or when that exists "crash-{secs}-{n}.log" with the first free n from 1 to 999;
// nothing is overwritten. Never fails outward.
void write_crash_report(const PanicInfo& info, const std::filesystem::path& dir,
                        std::chrono::system_clock::time_point now);

}  // namespace quilm::core
