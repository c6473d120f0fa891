#pragma once
// One launcher per data folder: the window and quilm-headless lock the data folder before the setup step.

#include <expected>
#include <string>

#include "app/setup.h"

namespace quilm::app {

// The file in the data folder whose lock the running launcher holds.
inline constexpr const char* kLockFileName = "quilm.lock";

// Whether this start is a restart of the program by itself (see shell/relaunch.h); the mark is taken out
// of the environment, so that nothing started later inherits it. Call before any thread starts.
bool take_relaunch_mark();

// Locks the data folder of `paths` for the life of the process. Without `wait`, a folder that another
// process holds is refused with "QUILM is already running for this data folder (pid {})" and nothing in it
// is changed; with `wait`, this waits until the holder lets go. A folder that cannot be resolved or
// created panics as the setup step would ("failed to get app data dir: {}", "Failed to setup app: {}");
// a lock that cannot be taken for another reason panics with "failed to lock the data folder: {}".
std::expected<void, std::string> lock_data_folder(const SetupPaths& paths, bool wait);

}  // namespace quilm::app
