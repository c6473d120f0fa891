#pragma once
// quilm-headless: the same configuration, asset table, setup step and command table as the window, behind
// the loopback HTTP server of bridge/headless_server.h: its start-up.

namespace quilm::bridge {

// The bridge's token, besides --token TOKEN and --token-file FILE: the command line is readable by every
// local account, the environment and a private file are not.
inline constexpr const char* kTokenVariable = "QUILM_HEADLESS_TOKEN";

// The program: options, setup step, the server, the ready line on standard output; runs until killed.
int run_headless(int argc, char** argv);

}  // namespace quilm::bridge
