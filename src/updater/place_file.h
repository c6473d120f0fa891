#pragma once
// Placing one file into an install folder without ever leaving a part of it at the final name: the
// bytes go into a new sibling first (".quilm-{uuid}.part", whatever the final name's length), which
// then replaces the target in one rename. A failed write (a full disk) leaves the old file as it was.
// A file that is replaced passes its permission bits on; a new one gets 0666 less the umask. The
// extraction and the snapshot copies put their entries in place the same way (`replace_by_rename`).

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "updater/step_probe.h"

namespace quilm::updater {

// The target becomes a copy of `source`.
std::expected<void, std::error_code> place_file_copy(const std::filesystem::path& source,
                                                     const std::filesystem::path& target);

// The target holds `bytes`.
std::expected<void, std::error_code> place_file_bytes(std::string_view bytes, const std::filesystem::path& target);

// Copies what is left of the open file `in` to `out`: copy_file_range, or plain reads and writes where
// the file systems cannot.
std::expected<void, std::error_code> copy_file_data(int in, int out);

// A fresh temporary name for a sibling: ".quilm-{uuid v4}.part".
std::string sibling_temp_name();

// `make(temp)` creates the new entry (a file written to its end, a link) under a fresh temporary name
// in the folder `dir` and returns 0 or its errno; the entry then replaces what stands at `name` (a
// file or a link; a folder there refuses it) in one rename. Nothing stays at the temporary name when
// either step fails. Gives 0 or the errno.
template <typename Make>
int replace_by_rename(int dir, const char* name, Make&& make) {
  const std::string temp = sibling_temp_name();
  int error = make(temp.c_str());
  if (error == 0) probe_part_written();
  if (error == 0 && ::renameat(dir, temp.c_str(), dir, name) != 0) error = errno;
  if (error != 0) ::unlinkat(dir, temp.c_str(), 0);
  return error;
}

}  // namespace quilm::updater
