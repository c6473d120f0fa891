#pragma once
// Steam's library folders: the root, then the folders its steamapps/libraryfolders.vdf names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::client {

// The values of the file's "path" lines, in file order, with doubled backslashes made single. Only a line
// that starts (after white space and byte-order marks) with the quoted key path, in that letter case, is
// read: "Path" and "pathx" are not.
std::vector<std::string> library_path_values(std::string_view vdf_text);

// The root first, then each listed folder that exists and is not the same folder as one already listed
// (compared by identity: the root is often a link to the folder Steam lists). A missing, unreadable or
// non-UTF-8 file leaves the root alone.
std::vector<std::filesystem::path> steam_libraries(const std::filesystem::path& root);

// `relative` under the first of the root's libraries where it exists (metadata readable through links),
// as built; none when no library holds it.
std::optional<std::filesystem::path> find_in_steam_libraries(const std::filesystem::path& root,
                                                             const std::filesystem::path& relative);

}  // namespace quilm::client
