#pragma once
// The cache behind rcon_password(): rcon_password.cpp's own, and the tests' reset of it
// (tests/support/caches.h).

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quilm::remote::detail {

struct RconPasswordCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::optional<std::string>> entries;  // none: no entry stored
};

RconPasswordCache& rcon_password_cache();

}  // namespace quilm::remote::detail
