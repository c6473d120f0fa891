/*
 * Keeps found folders by lower-cased engine name under one mutex. Each method locks for itself, so
 * a find followed by a store is two separate steps.
 */
#pragma once
// The cache behind detect_engine_folder(): detection.cpp's own, and the tests' reset of it
// (tests/support/caches.h).

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quilm::client::detail {

class DetectionCache {
 public:
  // Returns a copy, so nothing of the map is read after the lock is released.
  std::optional<std::string> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(key);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& key, const std::string& folder) {
    std::lock_guard lock(mutex_);
    folders_.insert_or_assign(key, folder);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    folders_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> folders_;
};

DetectionCache& detection_cache();

}  // namespace quilm::client::detail
