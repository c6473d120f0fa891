#include "core/crash_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// Reports of one second beyond the first.
constexpr int kMaxSameSecondReports = 999;

// A new report file for the second `secs`, opened for writing; -1 when none can be created.
int create_report_file(const std::filesystem::path& dir, std::int64_t secs) {
  for (int n = 0; n <= kMaxSameSecondReports; ++n) {
    const auto file = dir / (n == 0 ? fmt::format("crash-{}.log", secs) : fmt::format("crash-{}-{}.log", secs, n));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

void write_crash_report(const PanicInfo& info, const std::filesystem::path& dir,
                        std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  const std::int64_t secs = unix_seconds_of(now);
  // Plain system calls only: the hook may run on any thread in any state, and must not throw.
  const int fd = create_report_file(dir, secs);
  if (fd < 0) return;
  const std::string report = format_crash_report(info, kAppVersion, secs);
  std::string_view rest = report;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace quilm::core
