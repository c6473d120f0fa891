#pragma once
// Starting servers by their launch type, console capture of local launches, stop and restart.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quilm::server {

struct ServerConfig;

// Splits a launch command into tokens (space/tab separated, '...' and "..." quoting, no escapes).
// The error is "Unclosed quote in command: {quoted command}".
std::expected<std::vector<std::string>, std::string> split_launch_command(std::string_view command);

// Whether a program token climbs out of its folder: absolute paths by ".." components, anything
// else by ".." anywhere in the text.
bool has_path_traversal(std::string_view program);

// Level of a standard-output line: "ERROR", "WARN" or "INFO".
std::string_view console_line_level(std::string_view line);

// Starts the server in its install folder under a console keeper of its own (which outlives this
// process), leading its own process group; records the run in the run history and the process table as
// online and captures its console until its exit is collected. Waits only for the keeper's answer.
std::expected<void, std::string> spawn_local(const ServerConfig& config);

// Starts the server by its launch type (local process, ssh, SteamCMD then local process).
boost::asio::awaitable<std::expected<void, std::string>> launch_process(ServerConfig config);

// Stops the locally launched server of that id: the stop goes into its run-history row, then SIGTERM to
// its process group through its keeper (which sends SIGKILL itself 10 s later), polls every 250 ms up to
// 10 s for its exit to be collected, then SIGKILL to the group. A keeper that cannot be reached within
// 5 s leaves the signals to this launcher, on the proven group only; without a proof the error is
// "Could not reach the console keeper of '{id}': {reason}". A remote-ssh server (so restart too) is
// refused: "'{id}' runs on {host}: the launcher starts remote servers but cannot stop them".
boost::asio::awaitable<std::expected<void, std::string>> stop_process(std::string id);

// restart_server after its permission check: the stop, the wait for a not-running state (200 ms polls,
// up to 15 s), the registry lookup, the launch claim, the "server_restart" audit row for `user_id`, and
// the launch.
boost::asio::awaitable<std::expected<void, std::string>> restart(std::string id, std::string user_id);

}  // namespace quilm::server
