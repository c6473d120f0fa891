#pragma once
// The `processes` table: the run history of locally launched servers, one row per launch. A row is open
// (no `stopped_at`) while its server runs under its keeper, and is closed with the exit once a launcher
// has collected it or the server is proven gone. The next launcher finds the servers to take over through
// the open rows. A row holds what proves its run alive (the server's and the keeper's pid and start time)
// and the stop or restart asked for, written before the first signal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::server {

// The `intent` values.
inline constexpr std::string_view kIntentStop = "stop";
inline constexpr std::string_view kIntentRestart = "restart";

struct ProcessRow {
  std::int64_t id = 0;
  std::string server_id;
  std::optional<std::int64_t> pid;
  std::int64_t started_at = 0;
  std::string status;
  std::optional<std::uint64_t> start_ticks;
  std::optional<std::int64_t> keeper_pid;
  std::optional<std::uint64_t> keeper_start_ticks;
  std::optional<std::string> intent;
  std::optional<std::int64_t> stopped_at;
};

// What proves a run: the server's pid and start time (clock ticks as /proc gives them) and its keeper's.
struct RunProof {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::optional<std::uint32_t> keeper_pid;
  std::optional<std::uint64_t> keeper_start_ticks;
};

// A new open row (no pid yet, status "starting"); its id, or the database's error text.
std::expected<std::int64_t, std::string> insert_process_row(std::string_view server_id, std::int64_t started_at);
// The server runs: its proof and start time, status "online".
void set_process_running(std::int64_t row, const RunProof& proof, std::int64_t started_at);
// The run state of a running server ("stopping", "online").
void set_process_status(std::int64_t row, std::string_view status);
// The stop or restart asked for (kIntentStop, kIntentRestart); none clears it.
void set_process_intent(std::int64_t row, std::optional<std::string_view> intent);
// The exit collected: stopped_at, exit_code (none when unknown) and the final status.
void close_process_row(std::int64_t row, std::int64_t stopped_at, std::optional<int> exit_code, std::string_view status);
// A launch that did not happen leaves no row.
void delete_process_row(std::int64_t row);

// The open rows, oldest first; rows that cannot be read are skipped.
std::vector<ProcessRow> open_process_rows();
// The newest row of every server, open or closed.
std::vector<ProcessRow> latest_process_rows();

}  // namespace quilm::server
