#pragma once
// The command dispatcher: the one entry through which the page reaches the back end.

#include "core/invocation.h"

namespace quilm::app {

// Takes the invocation over and answers it exactly once when the name is one of the commands (true);
// returns false, leaving it unanswered, for any other name (the shell rejects with "Command {} not found").
bool invoke_handler(core::Invocation& invocation);

}  // namespace quilm::app
