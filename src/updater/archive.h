#pragma once
// Unpacking a downloaded ".tar.xz" archive into a server's install folder, refusing every entry whose
// path could place it outside that folder. Blocking: meant for the blocking pool.
//
// liblzma decodes the one xz stream; libarchive's tar reader reads the entries from it; this module
// checks each entry's path and writes it itself, every write confined below the install folder (see
// install_dir.h). Entries are written in archive order and stay when a later one fails; each file is
// written beside its target and renamed over it once complete, so none is ever left half-written.
// Linux: the rwx bits of each entry are restored through the process umask (never set-id or sticky),
// folders get theirs last; an entry naming the install folder itself ("." or "./") leaves it as it is;
// modification times are kept; sparse entries become holes; owners and extended attributes are not
// restored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "updater/install_dir.h"

namespace quilm::updater {

struct ExtractLimits {
  // xz -9 needs 65 MiB; a stream that declares more than this is refused before anything is allocated.
  std::uint64_t decoder_memory = std::uint64_t{128} << 20;
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_total_bytes = 4'294'967'296;  // the sum of the files' declared sizes
};

// Fails with the entry's message: "Open temp archive failed: {}", "Archive entry error: {}",
// "Invalid entry path: {}", "Absolute path in tar entry rejected: {}", "Path traversal detected in tar
// entry: {}", "Tar entry resolves outside install dir: {}", "Create dir failed for {}: {}",
// "Extract failed for {}: {}". `new_names` hears of each name made where nothing stood, before it is made.
std::expected<void, std::string> extract_tar_checked(const std::filesystem::path& archive,
                                                     const std::filesystem::path& install_dir,
                                                     NewNameLog new_names = {});

// The same on an archive open at `fd`, read from its current offset (the fuzz set feeds bytes through a
// memfd); the descriptor stays the caller's.
std::expected<void, std::string> extract_tar_xz_fd(int fd, const std::filesystem::path& install_dir,
                                                   const ExtractLimits& limits = {}, NewNameLog new_names = {});

}  // namespace quilm::updater
