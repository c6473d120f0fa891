#pragma once
// Whole-file reads, and folders and files that only their owner may reach.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quilm::base {

// The whole file read to its end (files that report size 0, such as /proc's, included), or the
// operating system's error text ("{message} (os error {code})").
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Creates `dir` with its missing parents (the parents as the umask says) and makes the folder itself
// owner-only: created 0700, or its group and other permission bits cleared when it has any.
std::error_code make_private_dir(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it is missing; an existing one loses its group and other
// permission bits.
std::error_code make_private_file(const std::filesystem::path& file);

// As make_private_file for a file that may exist: a missing one is left missing.
std::error_code make_existing_file_private(const std::filesystem::path& file);

}  // namespace quilm::base
