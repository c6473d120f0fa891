#pragma once
// One process per folder: an exclusive lock (flock) on a file in it, held until the process ends. The
// holder writes its pid into the file, so that a refused start can name it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/process.h"

namespace quilm::platform {

enum class LockWait { no, until_free };

// The lock, held while the object lives. Its descriptor is close-on-exec, and nothing this process
// spawns inherits it, so no child keeps the lock after this process has ended.
class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

struct LockRefused {
  std::error_code error;        // EWOULDBLOCK: another process holds the lock
  std::optional<pid_t> holder;  // the pid the holder wrote, when it could be read
};

// Opens (creates, mode 0600) `file` and locks it, waiting for a holder to let go when `wait` says so;
// the file then holds this process's pid. Without waiting, a lock that another process holds is
// refused with EWOULDBLOCK and that process's pid; the file is left as it is.
std::expected<FileLock, LockRefused> lock_file(const std::filesystem::path& file, LockWait wait);

}  // namespace quilm::platform
