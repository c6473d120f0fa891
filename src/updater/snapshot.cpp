#include "updater/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/process.h"
#include "updater/place_file.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

std::error_code os_error(int code = errno) { return {code, std::system_category()}; }

std::string_view trim_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

// Opens `name` in `dir` through `open_here`; a symbolic link standing there is replaced (by a new
// folder when `is_folder`), so the copy never writes through a link. Anything else that refuses the
// open is an error.
template <typename Open>
int open_replacing_link(int dir, const char* name, bool is_folder, Open&& open_here) {
  const int fd = open_here();
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  const int error = errno;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    errno = error;
    return -1;
  }
  if (::unlinkat(dir, name, 0) != 0) return -1;
  if (is_folder && ::mkdirat(dir, name, 0700) != 0) return -1;
  return open_here();
}

std::expected<void, std::error_code> copy_file_at(int from_dir, int to_dir, const char* name) {
  // O_NONBLOCK: a name swapped for a FIFO since it was looked at must not hang the copy.
  UniqueFd in(::openat(from_dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!in) return errno == ELOOP ? std::expected<void, std::error_code>{} : std::unexpected(os_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) return {};
  UniqueFd out(open_replacing_link(to_dir, name, false, [&] {
    return ::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  }));
  if (!out) return std::unexpected(os_error());
  if (auto copied = copy_file_data(in.get(), out.get()); !copied) return copied;
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(os_error());
  return {};
}

// Copies the entries of the open folder `from` into the open folder `to`.
std::expected<void, std::error_code> copy_tree(int from, int to) {
  struct stat here {};
  if (::fstat(from, &here) != 0) return std::unexpected(os_error());
  const int listed = ::dup(from);
  if (listed < 0) return std::unexpected(os_error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(listed);
    return std::unexpected(os_error(error));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(os_error());
      return {};
    }
    const char* name = entry->d_name;
    if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
    struct stat st {};
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error());
    if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file_at(from, to, name); !copied) return copied;
      continue;
    }
    // Links, FIFOs, sockets, devices, and folders on another file system (mount points) stay out.
    if (!S_ISDIR(st.st_mode) || st.st_dev != here.st_dev) continue;
    UniqueFd sub_from(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub_from) return std::unexpected(os_error());
    if (::mkdirat(to, name, 0700) != 0 && errno != EEXIST) return std::unexpected(os_error());
    UniqueFd sub_to(open_replacing_link(to, name, true, [&] {
      return ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!sub_to) return std::unexpected(os_error());
    if (auto copied = copy_tree(sub_from.get(), sub_to.get()); !copied) return copied;
    // Last, so a read-only folder has taken its files first.
    if (::fchmod(sub_to.get(), st.st_mode & 07777) != 0) return std::unexpected(os_error());
  }
}

std::expected<void, std::error_code> copy_into(const fs::path& from, int to) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source) return std::unexpected(os_error());
  return copy_tree(source.get(), to);
}

}  // namespace

std::string snapshot_prefix(std::string_view install_path) {
  return fmt::format("{}_rollback_", trim_separators(install_path));
}

std::string snapshot_path(std::string_view install_path, std::int64_t unix_seconds) {
  return fmt::format("{}{}", snapshot_prefix(install_path), unix_seconds);
}

bool has_folder_name(std::string_view install_path) {
  const std::string_view trimmed = trim_separators(install_path);
  const std::size_t cut = trimmed.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  return !last.empty() && last != "." && last != "..";
}

std::expected<std::string, std::error_code> take_snapshot(std::string_view install, std::int64_t unix_seconds) {
  struct stat source {};
  if (::stat(std::string(install).c_str(), &source) != 0) return std::unexpected(os_error());
  for (std::int64_t seconds = unix_seconds;; ++seconds) {
    std::string path = snapshot_path(install, seconds);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error());
    }
    UniqueFd target(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return std::unexpected(os_error());
    if (auto copied = copy_into(install, target.get()); !copied) return std::unexpected(copied.error());
    if (::fchmod(target.get(), source.st_mode & 07777) != 0) return std::unexpected(os_error());
    return path;
  }
}

std::expected<void, std::error_code> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(to, ec)) {
    if (fs::create_directories(to, ec); ec) return std::unexpected(ec);
  }
  UniqueFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target) return std::unexpected(os_error());
  return copy_into(from, target.get());
}

std::expected<void, std::string> restore_snapshot(const fs::path& snapshot, const fs::path& install) {
  struct stat st {};
  if (::stat(snapshot.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Rollback snapshot '{}' does not exist", snapshot.string()));
  }
  if (auto copied = copy_dir_recursive(snapshot, install); !copied) {
    return std::unexpected(fmt::format("Rollback copy failed: {}", base::os_error_text(copied.error())));
  }
  return {};
}

}  // namespace quilm::updater
