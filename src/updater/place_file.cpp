#include "updater/place_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/uuid.h"
#include "platform/process.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

std::error_code os_error(int code = errno) { return {code, std::system_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error());
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> copy_file_data(int in, int out) {
  for (;;) {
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
    if (auto put = write_all(out, std::string_view(buffer).substr(0, static_cast<std::size_t>(got))); !put) return put;
  }
}

namespace {

// Writes through `fill` into a new sibling of `target`, then renames it over the target.
template <typename Fill>
std::expected<void, std::error_code> place(const fs::path& target, Fill&& fill) {
  const fs::path part = target.parent_path() / fmt::format(".{}.{}.part", target.filename().string(), base::new_uuid_v4());
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return std::unexpected(os_error());
  auto done = [&]() -> std::expected<void, std::error_code> {
    if (auto filled = fill(out.get()); !filled) return filled;
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(out.get(), old.st_mode & 0777) != 0) {
      return std::unexpected(os_error());
    }
    if (::fsync(out.get()) != 0) return std::unexpected(os_error());
    if (::close(out.release()) != 0) return std::unexpected(os_error());
    if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected(os_error());
    return {};
  }();
  if (!done) ::unlink(part.c_str());
  return done;
}

}  // namespace

std::expected<void, std::error_code> place_file_copy(const fs::path& source, const fs::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error());
  return place(target, [&](int out) { return copy_file_data(in.get(), out); });
}

std::expected<void, std::error_code> place_file_bytes(std::string_view bytes, const fs::path& target) {
  return place(target, [&](int out) { return write_all(out, bytes); });
}

}  // namespace quilm::updater
