#pragma once
// Restarting the application: the executable's path is resolved at start-up, before an update can
// rename a new file over it (afterwards /proc/self/exe names the old, deleted file).

#include <filesystem>
#include <string>

namespace quilm::shell {

// The mark a restart sets in the new instance's environment ("1"): the old instance may still hold the
// data folder while it ends, so the new one waits for it instead of refusing to start.
inline constexpr const char* kRelaunchVariable = "QUILM_RELAUNCHED";

// The running executable's path, from /proc/self/exe.
std::filesystem::path resolve_executable_path();

// Starts `executable` with this process's arguments and environment and the restart mark (no descriptor
// above standard error reaches it), then ends this process at once. Returns only when the new instance
// could not be started, with the reason ("Restart failed: {os error}"); this instance then keeps running.
std::string relaunch(const std::filesystem::path& executable);

}  // namespace quilm::shell
