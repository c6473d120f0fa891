#pragma once
// The main window: a frameless GTK window holding the web view of our scheme, and its signal handlers.

#include "shell/shell.h"

namespace quilm::shell {

// The web view paints on the processor: GPU painting keeps tens of MiB of textures and caches for a page
// that is mostly still, and on software GL they are all in memory. Compositing stays on the GPU. Set
// before GTK and WebKit start (the web process inherits it); a value the user set is kept.
void prefer_cpu_painting();

// Builds the window of `state` and loads the page; GTK main thread only.
void create_window(App::State* state);

}  // namespace quilm::shell
