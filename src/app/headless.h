#pragma once
// quilm-headless: the same configuration, asset table, setup step and command table as the window, behind
// the loopback HTTP server of shell/headless.h.

namespace quilm::app {

// The program: options, setup step, the server, the ready line on standard output; runs until killed.
int run_headless(int argc, char** argv);

}  // namespace quilm::app
