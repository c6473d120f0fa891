#include "app/crash_hook.h"

#include "core/crash_report.h"
#include "core/panic.h"
#include "platform/app_dirs.h"

namespace quilm::app {

std::optional<std::filesystem::path> crash_report_dir() {
  auto base = platform::roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "QUILM" / "crashes";
}

void install_crash_hook(WallClock clock) {
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([previous = std::move(previous), clock = std::move(clock)](const core::PanicInfo& info) {
    try {
      if (auto dir = crash_report_dir()) core::write_crash_report(info, *dir, clock());
    } catch (...) {
      // A report that cannot be written is dropped; the previous hook still runs.
    }
    previous(info);
  });
}

}  // namespace quilm::app
