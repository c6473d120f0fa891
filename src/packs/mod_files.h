#pragma once
// Which file QUILM wrote for each mod in a folder, kept in that folder, so that a newer version of a mod
// replaces the file of the older one instead of landing beside it (mod loaders refuse two copies of a
// mod). Files QUILM did not write are never touched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::packs {

// The record's name in each folder: {"<mod id>": {"file": name, "sha512": hex}, ...}. Mod loaders read
// only their archives (.jar, .zip), never this file.
inline constexpr std::string_view kModFilesRecord = ".quilm-mods.json";

// The lower-case hexadecimal SHA-512 of the regular file at `path`; none when it cannot be read.
std::optional<std::string> file_sha512(const std::filesystem::path& path);

// Call once `file_name` (SHA-512 `sha512`) is in place in `folder` as the file of `mod_id`: the file the
// record names for that mod before is removed when it has another name and still holds what was written
// (same digest, a regular file in `folder`); then the record names the new file. Best effort: a record
// that cannot be read counts as empty, a failed removal or record write changes nothing else.
void replace_older_mod_file(const std::filesystem::path& folder, std::string_view mod_id,
                            std::string_view file_name, std::string_view sha512);

}  // namespace quilm::packs
