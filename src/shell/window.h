#pragma once
// The main window: a frameless GTK window holding the web view of our scheme, and its signal handlers.

#include "shell/shell.h"

namespace quilm::shell {

// Builds the window of `state` and loads the page; GTK main thread only.
void create_window(App::State* state);

}  // namespace quilm::shell
