/*
 * Looks up console passwords through a cache shared by the whole process, with the credential
 * store behind it. A lookup fills the cache and a successful write drops the entry, so the next
 * lookup goes back to the store. The mutex guards only the map and is not held during store calls.
 */
#include "remote/rcon_password.h"
#include "remote/rcon_password_cache.h"

#include <mutex>

#include "platform/credential_store.h"

namespace quilm::remote {

namespace detail {

RconPasswordCache& rcon_password_cache() {
  static RconPasswordCache instance;
  return instance;
}

}  // namespace detail

namespace {

detail::RconPasswordCache& cache() { return detail::rcon_password_cache(); }

}  // namespace

std::optional<std::string> rcon_password(const std::string& server_id) {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    // A cached empty value is a hit too, so a server without a password does not cost a store read
    // each time.
    if (auto it = c.entries.find(server_id); it != c.entries.end()) return it->second;
  }
  // The store is read without the lock; a concurrent miss reads it too and the later insert wins.
  std::optional<std::string> password;
  if (auto read = platform::credential_store()->read(kRconService, server_id)) password = std::move(*read);
  {
    std::lock_guard lock(c.mutex);
    c.entries.insert_or_assign(server_id, password);
  }
  return password;
}

std::expected<void, std::string> store_rcon_password(const std::string& server_id, std::string_view password) {
  auto written = platform::credential_store()->write(kRconService, server_id, password);
  // Returning here, ahead of the erase, is what keeps the cached value when the write fails.
  if (!written) return std::unexpected(std::move(written.error().message));
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.erase(server_id);
  return {};
}

std::expected<bool, std::string> rcon_password_stored(const std::string& server_id) {
  auto read = platform::credential_store()->read(kRconService, server_id);
  // Unlike rcon_password(), this keeps a failed read apart from a missing entry.
  if (!read) return std::unexpected(std::move(read.error().message));
  return read->has_value();
}

}  // namespace quilm::remote
