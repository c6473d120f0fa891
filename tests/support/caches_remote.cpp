/*
 * Empties the password cache under its own mutex, so other holders of that lock see it whole or
 * empty.
 */
#include <mutex>

#include "remote/rcon_password_cache.h"
#include "support/caches.h"

namespace quilm::testing {

void clear_rcon_password_cache() {
  auto& cache = remote::detail::rcon_password_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace quilm::testing
