#pragma once
// Restarting the application: the executable's path is resolved at start-up, before an update can
// rename a new file over it (afterwards /proc/self/exe names the old, deleted file).

#include <filesystem>

namespace quilm::shell {

// The running executable's path, from /proc/self/exe.
std::filesystem::path resolve_executable_path();

// Starts `executable` with this process's arguments, then ends this process at once.
[[noreturn]] void relaunch(const std::filesystem::path& executable);

}  // namespace quilm::shell
