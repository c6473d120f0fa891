// The kill switch of the update steps: with QUILM_TEST_KILL_AT=STEP[:N] in its environment, a program
// that links the seams (quilm-headless, quilm-dev, the tests) ends by SIGKILL at the N-th (default 1st)
// temporary file of STEP ("snapshot", "extract", "place", "restore", "rollback") that is complete and
// about to replace its target, as a power cut or the OOM killer would end it.

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

// The definition of the weak reference in src/updater/step_probe.h.
extern "C" void quilm_update_step_for_test_seams(const char* step);

namespace {

struct KillAt {
  std::string step;
  long nth = 1;
};

const KillAt* kill_at() {
  static const KillAt* wanted = [] () -> const KillAt* {
    const char* value = std::getenv("QUILM_TEST_KILL_AT");
    if (value == nullptr || *value == '\0') return nullptr;
    auto* at = new KillAt{value};
    if (const auto colon = at->step.find(':'); colon != std::string::npos) {
      at->nth = std::strtol(at->step.c_str() + colon + 1, nullptr, 10);
      at->step.resize(colon);
    }
    return at;
  }();
  return wanted;
}

}  // namespace

extern "C" void quilm_update_step_for_test_seams(const char* step) {
  static std::atomic<long> reached{0};
  const KillAt* at = kill_at();
  if (at == nullptr || at->step != step) return;
  if (++reached >= at->nth) ::raise(SIGKILL);
}
