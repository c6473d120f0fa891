/*
 * Reads files and tightens permissions with POSIX calls. The private variants open the path first
 * and then check and change the mode through the descriptor, so both steps concern the same object
 * even if the path is renamed meanwhile.
 */
#include "base/file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"

namespace quilm::base {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before ::close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error_text(code));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

std::error_code errno_code(int code) { return {code, std::system_category()}; }

// Clears the group and other permission bits of an open file or folder that has any.
std::error_code clear_group_and_other(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_code(errno);
  if ((st.st_mode & 077) == 0) return {};
  // The mask keeps the owner's bits and the set-id and sticky bits: 02755 becomes 02700.
  if (::fchmod(fd, st.st_mode & 07700) != 0) return errno_code(errno);
  return {};
}

std::error_code open_and_tighten(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  // A missing file counts as success when creation was not asked for. With O_CREAT, ENOENT points
  // to a missing parent folder and is reported.
  if (fd < 0) return errno == ENOENT && (flags & O_CREAT) == 0 ? std::error_code() : errno_code(errno);
  const std::error_code ec = clear_group_and_other(fd);
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A bare relative name has no parent to create, and the root folder is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return ec;
  }
  // EEXIST may also mean that a plain file has this name; O_DIRECTORY in the open below then fails
  // and reports it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_code(errno);
  return open_and_tighten(dir, O_RDONLY | O_DIRECTORY);
}

std::error_code make_private_file(const std::filesystem::path& file) { return open_and_tighten(file, O_RDWR | O_CREAT); }

std::error_code make_existing_file_private(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one.
  return open_and_tighten(file, O_RDONLY | O_NOCTTY | O_NONBLOCK);
}

}  // namespace quilm::base
