/*
 * Resolves paths below the install folder from one held descriptor, so the kernel enforces the
 * boundary at the moment of opening. root() makes and opens that folder on first use; reach() and
 * parent_of() start from it through open_beneath, and parent_of() also creates missing folders and
 * remembers the last one. These descriptors are unlocked shared state, so one object must not be
 * used by two threads at once.
 */
#include "updater/install_dir.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace quilm::updater {

using platform::UniqueFd;

int open_beneath(int dir, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Leaving `dir` fails with EXDEV, which reach_error relies on.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = path.empty() ? "." : path.c_str();
  // The kernel answers EAGAIN when a rename elsewhere raced a ".." step; trying again is safe.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR is retried without limit; EAGAIN stops at attempt 16, the 17th try.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

std::string join_parts(std::span<const std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::expected<int, std::error_code> InstallDir::root() {
  if (root_) return root_.get();
  std::error_code ec;
  if (new_names_ && !std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) new_names_("");
  std::filesystem::create_directories(path_, ec);
  if (ec) return std::unexpected(ec);
  // A link at the install path itself is followed; confinement starts at the folder it leads to.
  root_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_) return std::unexpected(std::error_code(errno, std::system_category()));
  return root_.get();
}

void InstallDir::note_if_new(int dir, const char* name, const std::string& relative) const {
  struct stat st {};
  // Only ENOENT means new; other errors report nothing.
  if (new_names_ && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) new_names_(relative);
}

namespace {

ReachError reach_error() { return ReachError{.outside = errno == EXDEV, .error = errno}; }

}  // namespace

std::expected<UniqueFd, ReachError> InstallDir::reach(const std::string& relative, int flags) {
  auto top = root();
  if (!top) return std::unexpected(ReachError{.error = top.error().value()});
  UniqueFd fd(open_beneath(*top, relative, flags));
  if (!fd) return std::unexpected(reach_error());
  return fd;
}

std::expected<int, ReachError> InstallDir::parent_of(std::span<const std::string_view> parts) {
  // [a, b, c] gives [a, b]; the guard keeps size() - 1 from wrapping on empty input.
  const auto folders = parts.first(parts.empty() ? 0 : parts.size() - 1);
  auto top = root();
  if (!top) return std::unexpected(ReachError{.error = top.error().value()});
  std::string path = join_parts(folders);
  // Entries of one folder come together: reuse the folder reached last.
  if (cached_ && path == cached_path_) return cached_.get();
  cached_.reset();

  constexpr int kFlags = O_PATH | O_DIRECTORY;
  UniqueFd fd(open_beneath(*top, path, kFlags));
  if (!fd && errno == ENOENT) {
    // Make the missing folders one by one, each inside the folder reached before it.
    UniqueFd at(open_beneath(*top, "", kFlags));
    if (!at) return std::unexpected(reach_error());
    std::string prefix;
    for (const auto folder : folders) {
      if (!prefix.empty()) prefix += '/';
      prefix += folder;
      // Resolved from the top, not from `at`: a link using ".." may leave its own folder yet stay
      // inside the install folder.
      UniqueFd next(open_beneath(*top, prefix, kFlags));
      if (!next && errno == ENOENT) {
        const std::string name(folder);
        if (new_names_) new_names_(prefix);
        // EEXIST is accepted because another process may have made it meanwhile; the reopening
        // decides whether it is usable.
        if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(reach_error());
        next.reset(open_beneath(*top, prefix, kFlags));
      }
      if (!next) return std::unexpected(reach_error());
      at = std::move(next);
    }
    fd = std::move(at);
  }
  if (!fd) return std::unexpected(reach_error());
  cached_path_ = std::move(path);
  cached_ = std::move(fd);
  return cached_.get();
}

}  // namespace quilm::updater
