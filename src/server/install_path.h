#pragma once
// The guard on install paths that a user sets (update_server_install_path) and that updates and rollbacks
// write into.
//
// Every check compares the normalised text: backslashes as slashes, lower-cased, and that form again with
// empty and "." components dropped. In this order, the first refusal wins:
//  1. a network path ("//" or "\\" at the start);
//  2. a ".." component;
//  3. inside the per-user data or cache folder (AppData, LocalAppData);
//  4. another user's profile: under c:/users/, /home/ or /root/ but not under the own folder there
//     (c:/users/{login}/, /home/{login}/ or $HOME/); the home folder itself counts as another's;
//  5. the system prefixes of the Windows-era table, as plain byte prefixes ("/bin" refuses "/binaries");
//  6. on Linux, by whole components: "/" itself; the top-level folders /usr, /var, /opt, /root, /run,
//     /home, /srv and /tmp themselves; the system trees /usr/..., /run/..., /var/lib, /var/run,
//     /var/cache, /var/log, /var/spool and /var/mail with everything under them;
//  7. a path that is not absolute (it would depend on the launcher's working folder).
// Then an absolute path is judged again by where it leads, with rules 1 to 6 on each form: its
// `weakly_canonical` form (links followed, "." and ".." resolved, only the part before a NUL byte, as the
// file system reads it), and where a dangling link at the end of its existing part points (a folder
// created there later would land at the link's target). A path that cannot be resolved (a link loop, a
// folder without search permission) is judged by its text alone.
// The Windows forms (drive letters, c:/users/) stay checked as data; on Linux they end at rule 7.

#include <optional>
#include <string>
#include <string_view>

namespace quilm::server {

// The first refusal of an install path by the rules above; none when it is acceptable.
std::optional<std::string> install_path_refusal(std::string_view path);

}  // namespace quilm::server
