#pragma once
// SteamCMD's app_update of one application into an install folder, for the steam-cmd-managed launch and
// the steamcmd update; each caller words its own failure.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/process.h"

namespace quilm::server {

struct AppUpdateFailure {
  // False: the program could not be started or awaited, and `text` is the operating system's error
  // text. True: it exited with a code other than 0, and `text` is its whole standard error (U+FFFD for
  // bytes that are not UTF-8, untrimmed).
  bool ran = false;
  std::string text;
  // When it ran: its whole standard output, decoded the same way (SteamCMD prints its own errors there).
  std::string out;
};

// Runs the SteamCMD program (find_steamcmd) with "+force_install_dir", `install_dir`, "+login",
// "anonymous", "+app_update", `app_id`, "+quit", both outputs collected, until it exits. `on_line`,
// when set, hears each line it prints as it prints it (platform::run_program); the output is otherwise
// discarded.
boost::asio::awaitable<std::expected<void, AppUpdateFailure>> run_app_update(std::string install_dir, std::string app_id,
                                                                            platform::OutputLineHandler on_line = {});

}  // namespace quilm::server
