/*
 * Opens Unix-domain stream sockets by folder and name, on the listening and the connecting side.
 * Both sides turn the name into an address with address_of and take a fresh descriptor from
 * new_socket, and failures travel back as error codes. listen_unix also uses connect_unix as a
 * probe, to tell a live listener from a leftover socket file.
 */
#include "keeper/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace quilm::keeper {
namespace {

using platform::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

// The address of `name` in `dir`, and the folder descriptor that it goes through when the plain path is too
// long (kept open while the address is used).
struct Address {
  sockaddr_un addr{};
  socklen_t size = 0;
  UniqueFd dir_fd;
};

std::expected<Address, std::error_code> address_of(const std::filesystem::path& dir, std::string_view name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  std::string path = (dir / std::string(name)).string();
  // The buffer must also hold the closing NUL, so a path of exactly sizeof(sun_path) bytes is too
  // long as well.
  if (path.size() >= sizeof(a.addr.sun_path)) {
    a.dir_fd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.dir_fd) return std::unexpected(last_error());
    path = "/proc/self/fd/" + std::to_string(a.dir_fd.get()) + "/" + std::string(name);
    if (path.size() >= sizeof(a.addr.sun_path)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(a.addr.sun_path, path.c_str(), path.size() + 1);
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

std::expected<UniqueFd, std::error_code> new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::error_code> listen_unix(const std::filesystem::path& dir, std::string_view name) {
  auto address = address_of(dir, name);
  if (!address) return std::unexpected(address.error());
  auto fd = new_socket();
  if (!fd) return fd;
  auto bind_once = [&] {
    return ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->size) == 0;
  };
  if (!bind_once()) {
    if (errno != EADDRINUSE) return std::unexpected(last_error());
    // A socket left behind by a keeper that is gone: nobody answers it.
    auto probe = connect_unix(dir, name);
    // A refused connection alone marks the file as stale. A probe that connects, or fails in
    // another way, leaves the file alone and reports the address as in use.
    if (probe || probe.error() != std::errc::connection_refused) {
      return std::unexpected(std::make_error_code(std::errc::address_in_use));
    }
    const std::string path = (dir / std::string(name)).string();
    struct stat st {};
    // lstat does not follow a symbolic link, so a link or plain file under this name is not
    // unlinked; bind gets its second try once the old socket is gone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0 || !bind_once()) {
      return std::unexpected(std::make_error_code(std::errc::address_in_use));
    }
  }
  // The mode is set before listen: until then connections are refused, so nobody gets in under the
  // wider mode that the umask may have left.
  if (::chmod((dir / std::string(name)).c_str(), 0600) != 0 || ::listen(fd->get(), 16) != 0) {
    return std::unexpected(last_error());
  }
  return fd;
}

std::expected<UniqueFd, std::error_code> connect_unix(const std::filesystem::path& dir, std::string_view name) {
  auto address = address_of(dir, name);
  if (!address) return std::unexpected(address.error());
  auto fd = new_socket();
  if (!fd) return fd;
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->size) != 0) {
    return std::unexpected(last_error());
  }
  return fd;
}

std::expected<uid_t, std::error_code> peer_uid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::unexpected(last_error());
  return cred.uid;
}

}  // namespace quilm::keeper
