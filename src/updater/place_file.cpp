/*
 * Both public placing functions hand `place` a callback that fills an open descriptor, from a
 * source file or from a buffer. `place` opens the target's parent folder once and creates,
 * inspects and renames relative to that descriptor, so those steps act on one folder even if its
 * path changes meanwhile. Inside the callbacks, errors travel as errno numbers with 0 for success.
 */
#include "updater/place_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/uuid.h"
#include "platform/process.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// The default argument reads errno at the call, so nothing that may change errno can come between
// the failure and this.
std::error_code os_error(int code = errno) { return {code, std::system_category()}; }

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

// Writes through `fill` (the open file → 0 or an errno) into a new sibling of `target`, then renames it
// over the target.
template <typename Fill>
std::expected<void, std::error_code> place(const fs::path& target, Fill&& fill) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error());
  const std::string name = target.filename();
  const int error = replace_by_rename(dir.get(), name.c_str(), [&](const char* temp) {
    UniqueFd out(::openat(dir.get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return errno;
    if (const int filled = fill(out.get()); filled != 0) return filled;
    // Only a regular file passes its mode on, without following a link; 0100755 & 0777 gives 0755.
    struct stat old {};
    if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(out.get(), old.st_mode & 0777) != 0)
      return errno;
    // Flushed before the rename, so a crash cannot leave the final name on unwritten data.
    if (::fsync(out.get()) != 0) return errno;
    // `release` keeps the destructor from closing the descriptor again.
    if (::close(out.release()) != 0) return errno;
    return 0;
  });
  if (error != 0) return std::unexpected(os_error(error));
  return {};
}

}  // namespace

std::string sibling_temp_name() { return fmt::format(".quilm-{}.part", base::new_uuid_v4()); }

std::expected<void, std::error_code> copy_file_data(int in, int out) {
  for (;;) {
    // Null offsets advance both descriptors' own positions, so the fallback loop continues where
    // this one stopped.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return std::unexpected(os_error());
    break;
  }
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error());
    if (got == 0) return {};
    if (const int put = write_all(out, std::string_view(buffer).substr(0, static_cast<std::size_t>(got))); put != 0)
      return std::unexpected(os_error(put));
  }
}

std::expected<void, std::error_code> place_file_copy(const fs::path& source, const fs::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error());
  return place(target, [&](int out) {
    auto copied = copy_file_data(in.get(), out);
    return copied ? 0 : copied.error().value();
  });
}

std::expected<void, std::error_code> place_file_bytes(std::string_view bytes, const fs::path& target) {
  return place(target, [&](int out) { return write_all(out, bytes); });
}

}  // namespace quilm::updater
