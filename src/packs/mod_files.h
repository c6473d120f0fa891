#pragma once
// Which file QUILM wrote for each mod in a folder, kept in that folder, so that a newer version of a mod
// replaces the file of the older one instead of landing beside it (mod loaders refuse two copies of a
// mod). Only a file QUILM wrote, as it wrote it, is ever removed; a name that another mod's file or the
// user's own file holds is never written over.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::packs {

// The record's name in each folder: {"<mod id>": {"file": name, "sha512": hex, "size": bytes,
// "inode": number, "mtime": nanoseconds}, ...}, the last three as the file stood once written. Mod
// loaders read only their archives (.jar, .zip), never this file.
inline constexpr std::string_view kModFilesRecord = ".quilm-mods.json";

// The lower-case hexadecimal SHA-512 of the regular file at `path`; none when it cannot be read.
std::optional<std::string> file_sha512(const std::filesystem::path& path);

// Writes `bytes` (SHA-512 `sha512`) as `file_name` into the existing `folder` as the file of `mod_id`,
// replacing the file the record names for that mod under the same name. Refused, nothing written:
//   "{file} belongs to {mod}"   the record names that file for another mod
//   "{file} belongs to the user" something stands at that name that the record does not name for this mod
//   "Failed to write mod file: {}" the write itself failed
// Once written, the file the record named for the mod before, under another name, is removed when it is
// still as QUILM wrote it: a regular file in `folder` with one name only (not hard-linked), of the recorded
// size, inode, modification time and digest. Then the record names the new file. A record that cannot be
// read counts as empty; a failed removal or record write changes nothing else.
std::expected<void, std::string> place_mod_file(const std::filesystem::path& folder, std::string_view mod_id,
                                                std::string_view file_name, std::string_view bytes,
                                                std::string_view sha512);

}  // namespace quilm::packs
