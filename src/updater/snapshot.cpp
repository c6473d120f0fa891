#include "updater/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Opens the folder `name` in `dir` (with `flags` added: O_NOFOLLOW below the top) to put entries
// into: its owner gets read, write and search for that time, as the extraction does, and the caller
// sets its final mode. A folder that even its owner may not open (0000) is opened once its owner's
// bits are added, when it is ours.
std::expected<UniqueFd, std::error_code> open_to_fill(int dir, const char* name, int flags) {
  UniqueFd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
  if (!folder && errno == EACCES) {
    UniqueFd path(::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags));
    struct stat st {};
    if (path && ::fstat(path.get(), &st) == 0 && st.st_uid == ::geteuid()) {
      // chmod through the descriptor's own name: the folder that was opened, never a link swapped in.
      const std::string self = fmt::format("/proc/self/fd/{}", path.get());
      if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0)
        folder.reset(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
    }
    if (!folder) errno = EACCES;
  }
  if (!folder) return std::unexpected(os_error());
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(os_error());
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU) != 0)
    return std::unexpected(os_error());
  return folder;
}

// The sub-folder `name` of `to`, made when missing; a symbolic link standing there is replaced by a new
// folder, so the copy never writes through a link.
std::expected<UniqueFd, std::error_code> sub_folder_to_fill(int to, const char* name) {
  if (::mkdirat(to, name, 0700) != 0 && errno != EEXIST) return std::unexpected(os_error());
  auto folder = open_to_fill(to, name, O_NOFOLLOW);
  if (folder || (folder.error().value() != ELOOP && folder.error().value() != ENOTDIR)) return folder;
  struct stat st {};
  if (::fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return folder;
  if (::unlinkat(to, name, 0) != 0 || ::mkdirat(to, name, 0700) != 0) return std::unexpected(os_error());
  return open_to_fill(to, name, O_NOFOLLOW);
}

// The file is written beside its target and renamed over it with the source's mode: a read-only file
// at the target is replaced like any other, and none is ever left half-copied.
std::expected<void, std::error_code> copy_file_at(int from_dir, int to_dir, const char* name) {
  // O_NONBLOCK: a name swapped for a FIFO since it was looked at must not hang the copy.
  UniqueFd in(::openat(from_dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!in) return errno == ELOOP ? std::expected<void, std::error_code>{} : std::unexpected(os_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) return {};
  const int error = replace_by_rename(to_dir, name, [&](const char* temp) {
    UniqueFd out(::openat(to_dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!out) return errno;
    if (auto copied = copy_file_data(in.get(), out.get()); !copied) return copied.error().value();
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
    return 0;
  });
  if (error != 0) return std::unexpected(os_error(error));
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
    auto sub_to = sub_folder_to_fill(to, name);
    if (!sub_to) return std::unexpected(sub_to.error());
    auto copied = copy_tree(sub_from.get(), sub_to->get());
    // Last, so a read-only folder has taken its files first.
    if (::fchmod(sub_to->get(), st.st_mode & 07777) != 0 && copied) return std::unexpected(os_error());
    if (!copied) return copied;
  }
}

// Copies the folder `from` into the existing folder `to`, which ends with the mode of `from`.
std::expected<void, std::error_code> copy_folder(const fs::path& from, const fs::path& to) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source) return std::unexpected(os_error());
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(os_error());
  auto target = open_to_fill(AT_FDCWD, to.c_str(), 0);
  if (!target) return std::unexpected(target.error());
  auto copied = copy_tree(source.get(), target->get());
  if (::fchmod(target->get(), st.st_mode & 07777) != 0 && copied) return std::unexpected(os_error());
  return copied;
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

std::string snapshot_work_path(std::string_view install) {
  const std::string_view trimmed = trim_separators(install);
  const std::size_t cut = trimmed.rfind('/');
  const std::string_view parent = cut == std::string_view::npos ? std::string_view(".") : trimmed.substr(0, cut + 1);
  return fmt::format("{}{}{}", parent, parent.ends_with('/') ? "" : "/", sibling_temp_name());
}

std::expected<std::string, std::error_code> take_snapshot(std::string_view install, std::int64_t unix_seconds,
                                                          const std::string& work) {
  struct stat source {};
  if (::stat(std::string(install).c_str(), &source) != 0) return std::unexpected(os_error());
  if (::mkdir(work.c_str(), 0700) != 0) return std::unexpected(os_error());
  const auto give_up = [&](std::error_code error) {
    (void)remove_tree(work);
    return std::unexpected(error);
  };
  if (auto copied = copy_folder(std::string(install), work); !copied) return give_up(copied.error());
  for (std::int64_t seconds = unix_seconds;; ++seconds) {
    std::string path = snapshot_path(install, seconds);
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return path;
    if (errno == EEXIST) continue;
    // A file system without RENAME_NOREPLACE: an empty folder of that name would be replaced, so look first.
    if (errno == EINVAL) {
      struct stat there {};
      if (::lstat(path.c_str(), &there) == 0) continue;
      if (errno == ENOENT && ::rename(work.c_str(), path.c_str()) == 0) return path;
    }
    return give_up(os_error());
  }
}

namespace {

std::expected<void, std::error_code> empty_folder(int dir) {
  struct stat here {};
  if (::fstat(dir, &here) != 0) return std::unexpected(os_error());
  const int listed = ::dup(dir);
  if (listed < 0) return std::unexpected(os_error());
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
  if (!listing) {
    const int error = errno;
    ::close(listed);
    return std::unexpected(os_error(error));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) return errno != 0 ? std::unexpected(os_error()) : std::expected<void, std::error_code>{};
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error());
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != here.st_dev) return std::unexpected(os_error(EXDEV));  // a mount point: never emptied
      auto sub = open_to_fill(dir, entry->d_name, O_NOFOLLOW);
      if (!sub) return std::unexpected(sub.error());
      if (auto emptied = empty_folder(sub->get()); !emptied) return emptied;
      if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0) return std::unexpected(os_error());
    } else if (::unlinkat(dir, entry->d_name, 0) != 0) {
      return std::unexpected(os_error());
    }
  }
}

}  // namespace

std::expected<void, std::error_code> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::expected<void, std::error_code>{} : std::unexpected(os_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error());
    return {};
  }
  auto folder = open_to_fill(AT_FDCWD, path.c_str(), O_NOFOLLOW);
  if (!folder) return std::unexpected(folder.error());
  if (auto emptied = empty_folder(folder->get()); !emptied) return emptied;
  if (::rmdir(path.c_str()) != 0) return std::unexpected(os_error());
  return {};
}

std::expected<void, std::error_code> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(to, ec)) {
    if (fs::create_directories(to, ec); ec) return std::unexpected(ec);
  }
  return copy_folder(from, to);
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
