#pragma once
// The process-wide update-available flags, keyed by server id. Written by the monitor's update
// check; read by the server list rows, the status probes and the panel status poll. A missing entry
// reads as false; entries are overwritten, never removed.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quilm::updater {

class UpdateCache {
 public:
  // False when the server has no entry.
  bool get(std::string_view server_id) const;
  // Sets (or overwrites) the server's flag.
  void set(std::string_view server_id, bool update_available);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> flags_;
};

// The process-wide cache, created empty on first use.
UpdateCache& update_cache();

}  // namespace quilm::updater
