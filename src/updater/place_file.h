#pragma once
// Placing one file into an install folder without ever leaving a part of it at the final name: the
// bytes go into a new sibling file first (".{name}.{uuid}.part"), which then replaces the target in
// one rename. A failed write (a full disk) leaves the old file as it was. A file that is replaced
// passes its permission bits on; a new one gets 0666 less the umask.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quilm::updater {

// The target becomes a copy of `source`.
std::expected<void, std::error_code> place_file_copy(const std::filesystem::path& source,
                                                     const std::filesystem::path& target);

// The target holds `bytes`.
std::expected<void, std::error_code> place_file_bytes(std::string_view bytes, const std::filesystem::path& target);

// Copies what is left of the open file `in` to `out`: copy_file_range, or plain reads and writes where
// the file systems cannot.
std::expected<void, std::error_code> copy_file_data(int in, int out);

}  // namespace quilm::updater
