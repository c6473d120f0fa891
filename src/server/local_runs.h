#pragma once
// Servers running under their keepers, as the process table and the run history see them: a run is taken
// into the table (by a launch of this launcher, or at start-up from an earlier one), and its end, once the
// keeper has handed over the exit, turns the entry crashed or offline and closes its row.

#include <string>

#include "server/process_table.h"

namespace quilm::server {

// Puts the run into the table under `id` (replacing an entry, whose keeper is released, not stopped) and
// captures its console until its exit is collected. `entry.keeper` must be set.
void track_run(const std::string& id, ProcessEntry entry);

// At start-up: takes over every server whose run-history row is still open and whose keeper answers for
// it (the same server id, pid and start time); a row whose keeper is gone, or answers for another
// process, is closed as ended, and no signal is ever sent on its account.
void adopt_running_servers();

}  // namespace quilm::server
