#pragma once
// Rollback snapshots: a full copy of a server's install folder beside it, named after it with
// "_rollback_" and the Unix time in seconds, and the copy back over the install folder.
//
// Linux: the copy takes folders and regular files only. Symbolic links, FIFOs (a read would hang),
// sockets, devices and folders that are mount points are skipped, neither followed nor copied. Modes
// are kept (folders get theirs once their contents are in); file data moves with copy_file_range.
// Without root, too: each file is written beside its target and renamed over it (a read-only file
// there is replaced, never opened for writing), and a folder that lacks its owner's write bit has it
// while its entries go in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quilm::updater {

// The install path with every trailing "/" and "\" removed, then "_rollback_".
std::string snapshot_prefix(std::string_view install_path);

// `snapshot_prefix` followed by the decimal seconds.
std::string snapshot_path(std::string_view install_path, std::int64_t unix_seconds);

// Whether the install path still names a folder once its trailing separators are gone: "/", "" or a
// path ending in "." or ".." would put the snapshot somewhere else than beside the folder.
bool has_folder_name(std::string_view install_path);

// A fresh sibling of the install folder for a snapshot to be filled in: ".quilm-{uuid v4}.part" in the
// install folder's parent.
std::string snapshot_work_path(std::string_view install);

// Copies `install` into the new folder `work` (snapshot_work_path), then renames it to the first of the
// snapshot paths for `unix_seconds`, `unix_seconds` + 1 … that does not exist yet: a folder under a
// snapshot name is always a whole copy, and an older snapshot is never written into. The snapshot's
// path, or the first error (`work` is then removed).
std::expected<std::string, std::error_code> take_snapshot(std::string_view install, std::int64_t unix_seconds,
                                                          const std::string& work);

// Removes the folder `path` and everything in it, links as links (never followed), a folder of ours that
// lacks its owner's bits opened first. The first error; a missing folder is none.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

// Copies the folders and regular files of `from` into `to` (made with its missing ancestors when it
// does not exist), replacing files of the same name and deleting nothing; `to` ends with the mode of
// `from`. The first error ends it.
std::expected<void, std::error_code> copy_dir_recursive(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// The rollback's copy: "Rollback snapshot '{}' does not exist", "Rollback copy failed: {}".
std::expected<void, std::string> restore_snapshot(const std::filesystem::path& snapshot,
                                                  const std::filesystem::path& install);

}  // namespace quilm::updater
