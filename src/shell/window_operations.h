#pragma once
// The page's window, event, opener, notification and process operations, performed on the real window.

#include <memory>

#include "shell/operations.h"
#include "shell/shell.h"

namespace quilm::shell {

// The host of the operations for the window of `state`; GTK main thread only.
std::unique_ptr<ShellHost> make_window_host(App::State* state);

// Leaves the process the way the back end expects: nothing of ours runs at exit.
[[noreturn]] void end_process(int code);

}  // namespace quilm::shell
