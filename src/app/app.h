#pragma once

#include <cstddef>
#include <functional>

#include "shell/app_context.h"

namespace quilm::app {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// The process entry: crash hook, shell, setup step, dispatcher, configuration thread, event loop.
[[noreturn]] void run();

// Runs `build` on a thread of its own with an 8 MiB stack and waits for its result.
shell::AppContext build_on_config_thread(const std::function<shell::AppContext()>& build);

}  // namespace quilm::app
