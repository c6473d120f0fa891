#pragma once
// Unix-domain stream sockets named in a folder. A socket address holds at most 107 bytes of path; a longer
// one is reached through the folder's descriptor (/proc/self/fd/N/name), so any folder works.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/process.h"

namespace quilm::keeper {

// A listening socket `name` in `dir`, readable and writable by its owner only (0600), non-blocking and
// close-on-exec. A file of that name is replaced only when it is a socket nobody listens on.
std::expected<platform::UniqueFd, std::error_code> listen_unix(const std::filesystem::path& dir, std::string_view name);

// A connection to the socket `name` in `dir`, non-blocking and close-on-exec. Nobody listening gives
// ECONNREFUSED, no such socket ENOENT.
std::expected<platform::UniqueFd, std::error_code> connect_unix(const std::filesystem::path& dir, std::string_view name);

// The user id of the process at the other end of a connected socket.
std::expected<uid_t, std::error_code> peer_uid(int fd);

}  // namespace quilm::keeper
