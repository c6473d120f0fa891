#include "core/crash_report.h"

#include <cstdio>
#include <system_error>

#include "core/app_identity.h"

namespace quilm::core {

std::int64_t unix_seconds_of(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A clock before the epoch would give a negative (or, rounded toward zero, -0) count.
  return t.time_since_epoch().count() < 0 ? 0 : secs;
}

std::string format_crash_report(const PanicInfo& info, std::string_view version, std::int64_t unix_seconds) {
  std::string location = info.location ? fmt::format("{}:{}:{}", info.location->file, info.location->line,
                                                     info.location->column)
                                       : "<unknown>";
  const std::string message = info.message.value_or("<non-string panic payload>");
  return fmt::format("QUILM crash\nversion: {}\ntimestamp: {}\nlocation: {}\nmessage: {}\n\n", version,
                     unix_seconds, location, message);
}

void write_crash_report(const PanicInfo& info, const std::filesystem::path& dir,
                        std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  const std::int64_t secs = unix_seconds_of(now);
  const auto file = dir / fmt::format("crash-{}.log", secs);
  // stdio only: the hook may run on any thread in any state, and must not throw.
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return;
  const std::string report = format_crash_report(info, kAppVersion, secs);
  std::fwrite(report.data(), 1, report.size(), out);
  std::fclose(out);
}

}  // namespace quilm::core
