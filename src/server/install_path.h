#pragma once
// The guard on install paths that a user sets (update_server_install_path).

#include <optional>
#include <string>
#include <string_view>

namespace quilm::server {

// The first refusal of an install path, in the order of the checks; none when it is acceptable. Each
// check sees the path with backslashes as slashes and lower-cased, and that form again with empty and
// "." components dropped: network paths, ".." components, the per-user data and cache folders, another
// user's profile folder, the system folders. An absolute path is also judged by where it leads: links
// followed, "." and ".." resolved, only the part before a NUL byte (as the file system reads it).
std::optional<std::string> install_path_refusal(std::string_view path);

}  // namespace quilm::server
