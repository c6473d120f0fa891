#pragma once
// Servers running under their keepers, as the process table and the run history see them: a run is taken
// into the table (by a launch of this launcher, or at start-up from an earlier one), and its end, once the
// keeper has handed over the exit or the server is proven gone, turns the entry crashed or offline and
// closes its row. A run has ended only on proof: its keeper says so, or no process has its pid and start
// time. While its keeper cannot be reached a living server stays known (online, counted, stoppable).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "server/process_rows.h"
#include "server/process_table.h"

namespace quilm::server {

// Stored once as an ERROR line of a living server whose keeper is gone.
inline constexpr std::string_view kConsoleLostLine = "Console lost: the console keeper of this server is gone";
// Stored once when a restart was cut by the end of the launcher that ran it; the restart ends as a stop.
inline constexpr std::string_view kRestartInterruptedLine =
    "Restart interrupted: the launcher ended before the server was started again";

// Whether the process of the proof lives: the pid with that start time, not a zombie, leading its own
// group in its keeper's session. A proof without its keeper's pid proves nothing.
bool proof_alive(const RunProof& proof);

// A signal to the proven server's process group, after checking the proof again; ESRCH when it does not
// hold (the run has ended, or the row was stale), so a stale row never leads to a signal.
std::expected<void, std::error_code> signal_run(const RunProof& proof, int number);

// Puts the run into the table under `id` (replacing an entry, whose keeper is released, not stopped) and
// captures its console until its exit is collected. `entry.keeper` must be set.
void track_run(const std::string& id, ProcessEntry entry);

// At start-up: every server whose run-history row is still open and whose server process lives (by its
// proof) reads as running at once; the keepers of all open rows are reached together, and one that
// answers for the run (the same server id, pid and start time) is attached, also later when it answers
// late; a row whose keeper is gone and whose server is gone is closed by the keeper's exit file, if any.
// A server with no open row reads as its last closed run (crashed or offline). The sockets and exit files
// of closed rows are removed. Waits at most `wait` for the keepers' answers.
void adopt_running_servers(std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace quilm::server
