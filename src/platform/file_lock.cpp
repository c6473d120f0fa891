/*
 * Takes an exclusive flock on a file and records this process's pid in it. lock_file() first tries
 * without blocking; if the lock is held, it either blocks or polls the file for the holder's pid
 * to put in the refusal. The file is rewritten only once the lock is held, and the locked
 * descriptor then moves into the returned FileLock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

namespace quilm::platform {
namespace {

std::error_code errno_code(int code) { return {code, std::generic_category()}; }

std::optional<pid_t> read_holder(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const char* end = text + n;
  auto [stop, ec] = std::from_chars(text, end, pid);
  // The newline marks a complete entry: "123" without it is rejected, since more digits could
  // follow. Testing for the end first keeps *stop inside the bytes read.
  if (ec != std::errc() || pid <= 0 || stop == end || *stop != '\n') return std::nullopt;
  return pid;
}

// The holder writes its pid just after it took the lock: a start that comes in between waits a moment.
std::optional<pid_t> wait_for_holder(int fd) {
  // At 50 rounds of 10 ms this gives up after about half a second, and the refusal then carries no
  // pid.
  for (int i = 0; i < 50; ++i) {
    if (auto pid = read_holder(fd)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// A signal can interrupt a blocking flock, so EINTR retries. The error is returned as a value,
// before later calls can change errno.
int lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

std::expected<FileLock, LockRefused> lock_file(const std::filesystem::path& file, LockWait wait) {
  // O_TRUNC is absent because the open happens before locking and would erase a holder's pid.
  // O_NOFOLLOW makes a symbolic link at this path fail.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(LockRefused{errno_code(errno), std::nullopt});
  if (const int error = lock(fd.get(), LOCK_EX | LOCK_NB); error != 0) {
    if (error != EWOULDBLOCK) return std::unexpected(LockRefused{errno_code(error), std::nullopt});
    if (wait == LockWait::no) return std::unexpected(LockRefused{errno_code(error), wait_for_holder(fd.get())});
    // This wait has no time limit.
    if (const int waited = lock(fd.get(), LOCK_EX); waited != 0)
      return std::unexpected(LockRefused{errno_code(waited), std::nullopt});
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Clears a previous holder's text; a reader arriving before the write sees an empty file and
  // tries again.
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(LockRefused{errno_code(errno), std::nullopt});
  const ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  // A short write sets no errno, so EIO stands in for it.
  if (written != static_cast<ssize_t>(pid.size()))
    return std::unexpected(LockRefused{errno_code(written < 0 ? errno : EIO), std::nullopt});
  return FileLock(std::move(fd));
}

}  // namespace quilm::platform
