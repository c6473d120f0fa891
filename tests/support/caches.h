#pragma once
// Resets of the process-wide caches, so that a test starts from a fresh process's state.

namespace quilm::testing {

// The game folders found by client::detect_engine_folder.
void clear_detection_cache();
// The console passwords read by remote::rcon_password.
void clear_rcon_password_cache();

}  // namespace quilm::testing
