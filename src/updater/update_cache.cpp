/*
 * Holds one boolean per server id behind a mutex, so reads and writes from different threads take
 * turns.
 */
#include "updater/update_cache.h"

namespace quilm::updater {

bool UpdateCache::get(std::string_view server_id) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(server_id);
  return it != flags_.end() && it->second;
}

void UpdateCache::set(std::string_view server_id, bool update_available) {
  std::lock_guard lock(mutex_);
  // Looking up by view first means a string key is built only for a new id.
  auto it = flags_.find(server_id);
  if (it != flags_.end()) {
    it->second = update_available;
  } else {
    flags_.emplace(std::string(server_id), update_available);
  }
}

UpdateCache& update_cache() {
  static UpdateCache cache;
  return cache;
}

}  // namespace quilm::updater
