#pragma once
// The console keeper: the program that starts one local server and stays with it. It holds the server's
// console pipes (so the server never meets a broken pipe, whether a launcher runs or not), keeps the newest
// lines until a launcher has stored them, reaps the server and keeps its exit status until a launcher has
// collected it; then it ends. A launcher reaches it through one listening socket.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "keeper/line_buffer.h"

namespace quilm::keeper {

struct KeeperOptions {
  std::string server_id;
  // The listening socket (already bound and listening), and its name in its folder, removed at the end.
  int listen_fd = 3;
  std::filesystem::path socket_dir;
  std::string socket_name;
  // The server: program (searched on PATH without a slash), arguments and working folder.
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  LineBufferLimits limits;
  // A server that has ended while no launcher is attached is waited for this long, then the keeper ends
  // (the exit file still tells how it ended).
  std::chrono::milliseconds linger{60000};
};

// A stop's SIGTERM is followed by SIGKILL this long after the keeper received it.
inline constexpr std::chrono::seconds kStopGrace{10};

// Parses `quilm-keeper --server-id ID --socket-dir DIR --socket-name NAME --cwd DIR [--linger-ms N] --
// PROGRAM [ARG...]` (the listening socket is descriptor 3); an error text for anything else.
std::expected<KeeperOptions, std::string> parse_keeper_arguments(const std::vector<std::string>& argv);

// The arguments that parse_keeper_arguments reads back (without argv[0]).
std::vector<std::string> keeper_arguments(const KeeperOptions& options);

// Starts the server as its child subreaper (a descendant that leaves the server's group is re-parented to
// the keeper, reaped by it and ended by a stop after the group) and serves it until its exit has been
// collected, or its last lines have been delivered, or it ended `linger` ago with no launcher attached;
// leaves the exit file beside the socket; the process's exit code.
int run_keeper(const KeeperOptions& options);

}  // namespace quilm::keeper
